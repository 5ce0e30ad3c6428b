#pragma once
// The CPU and CPLD flash jobs: find the board, open its boot-monitor port, fetch and
// decrypt the image (and patch the CPU image), then hand it to the programmer.
// Used by the window's "Flash CPU" / "Download Firmware" / "Flash CPLD" buttons and by the
// command line's flash-cpu / flash-cpld.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "bootmon/board_finder.h"
#include "bootmon/programmer.h"
#include "common/image_buffer.h"
#include "common/log.h"
#include "firmware/download.h"
#include "firmware/firmware_map.h"
#include "params/params.h"

namespace firmware {

inline constexpr const char* CPLD_FILE = "xc3.html";
inline constexpr const char* NO_PASS_PHRASE_LINE =
    "No firmware pass phrase is set (PassPhrase or PassPhraseFile in the settings)";

// What preparing an image needs: no board, no port.
struct PrepareEnv {
  fwm::Log& log;
  std::string baseUrl;                    // ends with "/"; empty: every download fails
  std::optional<std::string> passPhrase;  // unset or empty: the job logs NO_PASS_PHRASE_LINE and ends
  DownloadOptions download;
  // Logged instead of NO_PASS_PHRASE_LINE when not empty.
  std::string noPassPhraseLine = {};
};

// The seams a job needs.
struct FlashEnv {
  fwm::Log& log;
  bootmon::BoardFinder& device;
  bootmon::Programmer& programmer;        // programmer.Port() is the boot-monitor port
  std::string baseUrl;                    // ends with "/"; empty: every download fails
  std::optional<std::string> passPhrase;  // unset or empty: the job logs NO_PASS_PHRASE_LINE and ends
  DownloadOptions download;
  // Logged instead of NO_PASS_PHRASE_LINE when not empty: names the pass phrase file that
  // could not be read.
  std::string noPassPhraseLine = {};
};

// What the CPU job reads from, or does to, the window (or the command line's stand-ins).
struct CpuJobIO {
  std::filesystem::path paramsFile;                  // params.ini in the data folder
  std::function<params::DeviceParams()> readFields;  // the Advanced page's fields, read when needed
  std::function<void()> showFirstPage;               // shows the "Firmware Programming" page; may be empty
  std::function<std::string()> selectVersion;        // the version to flash (see VersionToFlash);
                                                     // empty name: none. May be empty: no version
  std::string* imageName = nullptr;                  // the hidden field, kept from job to job;
                                                     // null: "index.html" for this job only
  const FetchedMap* map = nullptr;                   // the map as already downloaded for this
                                                     // flash; null: the job downloads it
  // Saves the fields before the job goes on; false with the reason in its argument when the
  // file cannot be written. Empty: readFields() rewritten whole into paramsFile. The window
  // writes only what the user changed, over what the file holds by then.
  std::function<bool(std::string* error)> saveFields;
};

// The version list's entry a job flashes: the chosen one, or, when nothing is chosen, the
// first one (the window's list selects it as the job starts). Nothing when the list is empty.
std::optional<size_t> VersionToFlash(std::optional<size_t> chosen, size_t listSize);

// The CPU job. Started when the image was handed to the programmer (the queue is running);
// ended, with its cause and its last log line as the reason, otherwise (no board, download
// failed, no pass phrase, a VID or PID beyond 16 bits). The board's port opens only once
// the image is ready, so a job that ends early leaves it closed. Throws fwm::Error (port
// open, bad number text, patch refused, ...): nothing is queued then, and the port stays
// as it was before the job.
bootmon::JobOutcome RunCpuFlashJob(FlashEnv& env, CpuJobIO& io);

// The CPU job's preparation without a board: saves the fields to params.ini, then the
// checks, the map, the image, its signature, decipher, image check and patch, as the CPU job
// does them. Nothing when `image` is ready to queue (with the security bit); otherwise how it ended, its
// reason already logged. The station prepares once and queues the image on each board.
std::optional<bootmon::JobOutcome> PrepareCpuFirmware(PrepareEnv& env, CpuJobIO& io, fwm::ImageBuffer& image);

// The CPLD job: the fixed image "xc3.html", no map, no patch, no security bit. Same results.
bootmon::JobOutcome RunCpldFlashJob(FlashEnv& env, const std::function<void()>& showFirstPage);

}  // namespace firmware
