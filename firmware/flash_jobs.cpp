#include "firmware/flash_jobs.h"

#include <optional>
#include <utility>

#include "bootmon/local_flash.h"
#include "common/image_buffer.h"
#include "firmware/cipher.h"
#include "firmware/fetch.h"
#include "firmware/firmware_map.h"
#include "firmware/image_check.h"
#include "firmware/patch.h"

namespace firmware {

namespace {

// The pass phrase is never logged or shown: only whether it is there.
bool HavePassPhrase(const FlashEnv& env) {
  return env.passPhrase && !env.passPhrase->empty();
}

std::string NoPassPhraseLine(const FlashEnv& env) {
  return env.noPassPhraseLine.empty() ? NO_PASS_PHRASE_LINE : env.noPassPhraseLine;
}

// Open throws "Could not open device ..." and ends the job before any buffer exists.
bootmon::JobOutcome FindAndOpenPort(FlashEnv& env) {
  bootmon::JobOutcome found = bootmon::OpenBoardPort(env.device, env.programmer, env.log);
  if (found) env.log.PrintLog("Please Wait...");
  return found;
}

// The job's last line: logged, and handed back as the reason it ended.
bootmon::JobOutcome End(const FlashEnv& env, const std::string& line) {
  env.log.PrintLog(line);
  return bootmon::JobOutcome::Ended(line);
}

// Fetches an image (with its signature when a firmware key is set). On failure the job ends:
// a download failure with its fixed line, then the cause on a line of its own; a signature
// failure with the signature line alone. The last line, which names the cause, is the reason.
std::optional<bootmon::JobOutcome> FetchImage(const FlashEnv& env, const std::string& name, const char* what,
                                              const char* failedLine, fwm::ImageBuffer& target) {
  const FetchResult r = FetchFile(env.baseUrl, name, target, env.download);
  if (r) return std::nullopt;
  if (r.SignatureFailed()) return End(env, r.Line(what));
  // Without a server there is no URL to name; the caller says which setting is missing.
  if (r.url.empty()) return End(env, failedLine);
  env.log.PrintLog(failedLine);
  const std::string cause = r.Line(what);
  env.log.PrintLog(cause);
  return bootmon::JobOutcome::Ended(cause);
}

// A deciphered image that is not a program (a wrong pass phrase, a damaged or empty answer)
// must never reach the flash: the job ends before anything is queued and lets the port go.
std::optional<bootmon::JobOutcome> RefuseNonProgram(FlashEnv& env, const fwm::ImageBuffer& image) {
  if (LooksLikeProgram(image.Bytes())) return std::nullopt;
  if (env.programmer.Port().IsOpen()) env.programmer.Port().Close();
  return End(env, NOT_A_PROGRAM_LINE);
}

}  // namespace

std::optional<size_t> VersionToFlash(std::optional<size_t> chosen, size_t listSize) {
  if (chosen && *chosen < listSize) return chosen;
  if (listSize > 0) return size_t(0);
  return std::nullopt;
}

bootmon::JobOutcome RunCpuFlashJob(FlashEnv& env, CpuJobIO& io) {
  // Saved first, whatever happens next, so that what was typed survives a failed job.
  const params::DeviceParams typed = io.readFields ? io.readFields() : params::DeviceParams{};
  // The job goes on when the file cannot be written, but says so: the parameters would be lost.
  if (std::string error; !params::SaveParameters(io.paramsFile, typed, &error)) env.log.PrintLog(error);
  if (io.showFirstPage) io.showFirstPage();

  // Checked before detection so that no port is left open by a job that cannot decrypt.
  if (!HavePassPhrase(env)) return End(env, NoPassPhraseLine(env));
  if (bootmon::JobOutcome found = FindAndOpenPort(env); !found) return found;

  fwm::ImageBuffer FirmwareSource;
  fwm::ImageBuffer EncFirmwareSource;

  const std::string version = io.selectVersion ? io.selectVersion() : std::string();

  std::string localName = DEFAULT_FIRMWARE_NAME;
  std::string& firmwarename = io.firmwarename ? *io.firmwarename : localName;
  MapOffsets offsets;
  // Without a server the map read fails silently; the image download below says why.
  if (!env.baseUrl.empty()) {
    const FetchResult map =
        ReadFirmwareMap(env.baseUrl, version, offsets, firmwarename, env.log, env.download);
    // An unreachable map leaves the image unpatched; a map that fails its signature may
    // not be trusted for anything, the image name included.
    if (map.SignatureFailed()) return bootmon::JobOutcome::Ended(map.Line(MAP_WHAT));
  }

  if (auto failed = FetchImage(env, firmwarename, "The firmware", "The firmware cannot be downloaded!",
                               EncFirmwareSource))
    return *failed;
  DecryptFirmware(EncFirmwareSource, FirmwareSource, *env.passPhrase);
  EncFirmwareSource.Clear();
  if (auto refused = RefuseNonProgram(env, FirmwareSource)) return *refused;

  // The fields as they stand now: the window may have changed them during the downloads.
  const params::DeviceParams fields = io.readFields ? io.readFields() : params::DeviceParams{};
  PatchDescriptors(FirmwareSource, offsets, fields, env.log);

  env.programmer.ProgramFlash(std::move(FirmwareSource), 1);
  return bootmon::JobOutcome::Started();
}

bootmon::JobOutcome RunCpldFlashJob(FlashEnv& env, const std::function<void()>& showFirstPage) {
  if (!HavePassPhrase(env)) {
    // Shown so the line is in view; the job otherwise turns the page only after decryption.
    if (showFirstPage) showFirstPage();
    return End(env, NoPassPhraseLine(env));
  }
  if (bootmon::JobOutcome found = FindAndOpenPort(env); !found) return found;

  fwm::ImageBuffer FirmwareSource;
  fwm::ImageBuffer EncFirmwareSource;
  if (auto failed = FetchImage(env, CPLD_FILE, "The CPLD firmware", "The CPLD firmware cannot be downloaded!",
                               EncFirmwareSource))
    return *failed;
  DecryptFirmware(EncFirmwareSource, FirmwareSource, *env.passPhrase);
  EncFirmwareSource.Clear();

  if (showFirstPage) showFirstPage();
  if (auto refused = RefuseNonProgram(env, FirmwareSource)) return *refused;
  FirmwareSource.Seek(0);
  env.log.PrintLog("xc3 CPLD Firmware received");
  env.programmer.ProgramFlash(std::move(FirmwareSource), 0);
  return bootmon::JobOutcome::Started();
}

}  // namespace firmware
