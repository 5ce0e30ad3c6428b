#include "firmware/flash_jobs.h"

#include <utility>

#include "bootmon/local_flash.h"
#include "common/image_buffer.h"
#include "firmware/cipher.h"
#include "firmware/firmware_map.h"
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

// An empty base URL means no server is configured; asking curl for a bare file name would
// only burn the retry pauses on a lookup that cannot succeed.
bool Fetch(const FlashEnv& env, const std::string& name, fwm::ImageBuffer& target) {
  if (env.baseUrl.empty()) return false;
  return DownloadHTTP(env.baseUrl + name, target, env.download);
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
  // Without a server the map read fails silently as an unreachable one does.
  if (!env.baseUrl.empty())
    ReadFirmwareMap(env.baseUrl, version, offsets, firmwarename, env.log, env.download);

  if (!Fetch(env, firmwarename, EncFirmwareSource)) return End(env, "The firmware cannot be downloaded!");
  DecryptFirmware(EncFirmwareSource, FirmwareSource, *env.passPhrase);
  EncFirmwareSource.Clear();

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
  if (!Fetch(env, CPLD_FILE, EncFirmwareSource)) return End(env, "The CPLD firmware cannot be downloaded!");
  DecryptFirmware(EncFirmwareSource, FirmwareSource, *env.passPhrase);
  EncFirmwareSource.Clear();

  if (showFirstPage) showFirstPage();
  FirmwareSource.Seek(0);
  env.log.PrintLog("xc3 CPLD Firmware received");
  env.programmer.ProgramFlash(std::move(FirmwareSource), 0);
  return bootmon::JobOutcome::Started();
}

}  // namespace firmware
