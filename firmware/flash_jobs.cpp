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

using bootmon::FailCause;
using bootmon::JobOutcome;

PrepareEnv Narrow(const FlashEnv& env) {
  return PrepareEnv{env.log, env.baseUrl, env.passPhrase, env.download, env.noPassPhraseLine};
}

// The pass phrase is never logged or shown: only whether it is there.
bool HavePassPhrase(const PrepareEnv& env) {
  return env.passPhrase && !env.passPhrase->empty();
}

std::string NoPassPhraseLine(const PrepareEnv& env) {
  return env.noPassPhraseLine.empty() ? NO_PASS_PHRASE_LINE : env.noPassPhraseLine;
}

// The board is found and named to the port, which opens only once the image is ready
// (Program): a job that ends on the way never holds a board another program may want.
JobOutcome FindBoard(FlashEnv& env) {
  JobOutcome found = bootmon::FindBoard(env.device, env.programmer, env.log);
  if (found) env.log.PrintLog("Please Wait...");
  return found;
}

// The job's last line: logged, and handed back as the reason it ended.
JobOutcome End(const PrepareEnv& env, FailCause cause, const std::string& line) {
  env.log.PrintLog(line);
  return JobOutcome::Ended(cause, line);
}

// Fetches an image (with its signature when a firmware key is set). On failure the job ends:
// a download failure with its fixed line, then the cause on a line of its own; a signature
// failure with the signature line alone. The last line, which names the cause, is the reason.
std::optional<JobOutcome> FetchImage(const PrepareEnv& env, const std::string& name, const char* what,
                                     const char* failedLine, fwm::ImageBuffer& target) {
  const FetchResult r = FetchFile(env.baseUrl, name, target, env.download);
  if (r) return std::nullopt;
  if (r.SignatureFailed()) return End(env, FailCause::Signature, r.Line(what));
  // Without a server there is no URL to name; the caller says which setting is missing.
  if (r.url.empty()) return End(env, FailCause::Download, failedLine);
  env.log.PrintLog(failedLine);
  const std::string cause = r.Line(what);
  env.log.PrintLog(cause);
  return JobOutcome::Ended(FailCause::Download, cause);
}

// A deciphered image that is not a program (a wrong pass phrase, a damaged or empty answer)
// must never reach the flash: the job ends before anything is queued.
std::optional<JobOutcome> RefuseNonProgram(PrepareEnv& env, const fwm::ImageBuffer& image) {
  if (LooksLikeProgram(image.Bytes())) return std::nullopt;
  return End(env, FailCause::ImageCheck, NOT_A_PROGRAM_LINE);
}

// A VID or PID beyond 16 bits would be cut to its low half in the image: the job names the
// field and ends instead.
std::optional<JobOutcome> RefuseIds(PrepareEnv& env, const params::DeviceParams& fields) {
  const std::optional<std::string> problem = params::IdProblem(fields);
  if (!problem) return std::nullopt;
  return End(env, FailCause::Other, *problem);
}

// The image is ready: the port opens now and the queue starts. An image the programmer
// refuses lets go of a port this job opened.
JobOutcome Program(FlashEnv& env, fwm::ImageBuffer image, bool securityBit) {
  bootmon::BootPort& port = env.programmer.Port();
  const bool wasOpen = port.IsOpen();
  port.Open();
  try {
    env.programmer.ProgramFlash(std::move(image), securityBit ? 1 : 0);
  } catch (...) {
    if (!wasOpen) port.Close();
    throw;
  }
  return JobOutcome::Started();
}

// The map's offsets and image name for the version to flash: the map given, else downloaded.
// Only a map that fails its signature ends the job: it may not be trusted for anything, the
// image name included. An unreachable map leaves the image unpatched.
std::optional<JobOutcome> ReadMap(PrepareEnv& env, CpuJobIO& io, MapOffsets& offsets,
                                  std::string& imageName) {
  const std::string version = io.selectVersion ? io.selectVersion() : std::string();
  // Without a server the map read fails silently; the image download says why.
  if (env.baseUrl.empty()) return std::nullopt;
  const FetchResult map =
      io.map ? ReadFirmwareMap(*io.map, version, offsets, imageName, env.log)
             : ReadFirmwareMap(env.baseUrl, version, offsets, imageName, env.log, env.download);
  if (map.SignatureFailed()) return JobOutcome::Ended(FailCause::Signature, map.Line(MAP_WHAT));
  return std::nullopt;
}

// Map, image, decipher, image check and patch: image ready to flash, or how the
// job ended.
std::optional<JobOutcome> PrepareCpuImage(PrepareEnv& env, CpuJobIO& io, fwm::ImageBuffer& image) {
  std::string localName = DEFAULT_FIRMWARE_NAME;
  std::string& imageName = io.imageName != nullptr ? *io.imageName : localName;
  MapOffsets offsets;
  if (auto ended = ReadMap(env, io, offsets, imageName)) return ended;

  if (auto failed = FetchImage(env, imageName, "The firmware", "The firmware cannot be downloaded!", image))
    return failed;
  DecryptFirmware(image, *env.passPhrase);
  if (auto refused = RefuseNonProgram(env, image)) return refused;

  // The fields as they stand now: the window may have changed them during the downloads.
  const params::DeviceParams fields = io.readFields ? io.readFields() : params::DeviceParams{};
  if (auto refused = RefuseIds(env, fields)) return refused;
  PatchDescriptors(image, offsets, fields, env.log);
  return std::nullopt;
}

}  // namespace

std::optional<size_t> VersionToFlash(std::optional<size_t> chosen, size_t listSize) {
  if (chosen && *chosen < listSize) return chosen;
  if (listSize > 0) return size_t(0);
  return std::nullopt;
}

namespace {

// Saved first, whatever happens next, so that what was typed survives a failed job; then
// the checks that detection and downloads could not help either. The job goes on when the
// file cannot be written, but says so: the parameters would be lost.
std::optional<JobOutcome> SaveAndCheck(PrepareEnv& env, CpuJobIO& io) {
  auto read = [&io] { return io.readFields ? io.readFields() : params::DeviceParams{}; };
  std::string error;
  params::DeviceParams typed;
  bool saved = false;
  if (io.saveFields) {
    saved = io.saveFields(&error);
    // Read after the save: the saver may have brought in what another writer stored meanwhile.
    typed = read();
  } else {
    typed = read();
    saved = params::SaveParameters(io.paramsFile, typed, &error);
  }
  if (!saved) env.log.PrintLog(error);
  if (io.showFirstPage) io.showFirstPage();
  if (auto refused = RefuseIds(env, typed)) return refused;
  if (!HavePassPhrase(env)) return End(env, FailCause::Other, NoPassPhraseLine(env));
  return std::nullopt;
}

}  // namespace

std::optional<JobOutcome> PrepareCpuFirmware(PrepareEnv& env, CpuJobIO& io, fwm::ImageBuffer& image) {
  if (auto ended = SaveAndCheck(env, io)) return ended;
  return PrepareCpuImage(env, io, image);
}

JobOutcome RunCpuFlashJob(FlashEnv& env, CpuJobIO& io) {
  PrepareEnv prep = Narrow(env);
  if (auto ended = SaveAndCheck(prep, io)) return *ended;
  if (JobOutcome found = FindBoard(env); !found) return found;

  fwm::ImageBuffer image;
  if (auto ended = PrepareCpuImage(prep, io, image)) return *ended;
  return Program(env, std::move(image), true);
}

JobOutcome RunCpldFlashJob(FlashEnv& env, const std::function<void()>& showFirstPage) {
  PrepareEnv prep = Narrow(env);
  if (!HavePassPhrase(prep)) {
    // Shown so the line is in view; the job otherwise turns the page only after decryption.
    if (showFirstPage) showFirstPage();
    return End(prep, FailCause::Other, NoPassPhraseLine(prep));
  }
  if (JobOutcome found = FindBoard(env); !found) return found;

  fwm::ImageBuffer image;
  if (auto failed =
          FetchImage(prep, CPLD_FILE, "The CPLD firmware", "The CPLD firmware cannot be downloaded!", image))
    return *failed;
  DecryptFirmware(image, *env.passPhrase);

  if (showFirstPage) showFirstPage();
  if (auto refused = RefuseNonProgram(prep, image)) return *refused;
  env.log.PrintLog("xc3 CPLD Firmware received");
  return Program(env, std::move(image), false);
}

}  // namespace firmware
