// The settings reader. Any settings file either loads or fails with SettingsError (the
// command line's exit 2); what loads is what the rest of the program relies on.
#include "app/settings.h"

#include <string>

#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path file = fuzz::ScratchDir() / "fwmanager.ini";
  fuzz::WriteFile(file, std::string_view(reinterpret_cast<const char*>(data), size));
  app::Settings s;
  try {
    s = app::LoadSettings(file, true);
  } catch (const app::SettingsError&) {
    return 0;
  }
  FUZZ_CHECK(s.serverUrl.empty() || s.serverUrl.back() == '/');
  FUZZ_CHECK(s.device.backend == bootmon::Backend::Usb || s.device.backend == bootmon::Backend::Sim);
  FUZZ_CHECK(!s.passPhrase || !s.passPhrase->empty());
  FUZZ_CHECK(!s.serviceWord || !s.serviceWord->empty());
  FUZZ_CHECK(s.sim.boards >= 1 && s.sim.faultBoard >= 1 && s.sim.faultBoard <= s.sim.boards);
  return 0;
}
