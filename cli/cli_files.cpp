// The subcommands on files: encrypt, sign, commands.
#include <algorithm>
#include <ostream>

#include "app/settings.h"
#include "bootmon/builder.h"
#include "bootmon/local_flash.h"
#include "cli/subcommands.h"
#include "common/error.h"
#include "firmware/cipher.h"
#include "firmware/signature.h"

namespace cli {

// The phrase from --pass-phrase-file replaces the one in the settings; positional[0] is read
// without a check here, so a file argument must be ensured before the call.
int CmdEncrypt(Job& job, const std::string& sub, const SubArgs& a) {
  std::optional<std::string> passPhrase = job.settings.passPhrase;
  if (auto it = a.values.find("--pass-phrase-file"); it != a.values.end()) {
    app::PassPhraseFile read = app::ReadPassPhraseFile(it->second);
    if (!read.line)
      throw UsageError(sub + ": cannot read the pass phrase file " + it->second + " (" + read.problem + ")");
    // Loading the settings may have given this very warning already, so it is printed only if its
    // exact text is not among theirs. An empty first line gets the error below alone, without the
    // warning.
    const std::string warning = app::OpenPassPhraseFileWarning(it->second);
    const std::vector<std::string>& said = job.settings.warnings;
    if (read.othersCanRead && !read.line->empty() &&
        std::find(said.begin(), said.end(), warning) == said.end())
      job.err << "fwmanager: " << warning << '\n';
    // The firmware is never enciphered with no key, as with the PassPhraseFile setting.
    if (read.line->empty())
      throw UsageError(sub + ": the pass phrase file " + it->second +
                       " holds no pass phrase (its first line is empty)");
    // A problem with the settings' own phrase counts only without the option: a readable file
    // given on the command line gets past it.
    passPhrase = std::move(read.line);
  } else if (!passPhrase && !job.settings.passPhraseProblem.empty()) {
    throw UsageError(sub + ": " + job.settings.passPhraseProblem);
  }
  if (!passPhrase)
    throw UsageError(sub + ": no pass phrase: give --pass-phrase-file F or set PassPhrase in the settings");
  try {
    firmware::EncryptFileTo(a.positional[0], *passPhrase);
  } catch (const fwm::Error& e) {
    // Rethrown with the input's name added, still as fwm::Error and not as UsageError.
    throw fwm::Error(std::string(e.what()) + " (" + a.positional[0] + ")");
  }
  return EXIT_OK;
}

int CmdSign(Job&, const std::string& sub, const SubArgs& a) {
  const auto key = a.values.find("--key");
  if (key == a.values.end()) throw UsageError(sub + ": --key PRIVATE.pem is needed");
  try {
    // Signs zero bytes and drops the result, so a bad key is refused before the first file is
    // touched.
    firmware::SignBytes(key->second, {});  // a key that cannot sign is bad usage, not a failed job
  } catch (const fwm::Error& e) {
    throw UsageError(sub + ": " + e.what());
  }
  // Files are signed in the order given; a throw at the second of three leaves the first signed
  // and the third untouched.
  for (const std::string& file : a.positional) firmware::SignFile(key->second, file);
  return EXIT_OK;
}

// Prints the flash commands built from the image, one per line, without opening a port.
int CmdCommands(Job& job, const std::string&, const SubArgs& a) {
  const std::vector<uint8_t> image = bootmon::ReadImageFile(a.positional[0]);
  const int32_t securityBit = a.flags.count("--secure") ? 1 : 0;
  for (const std::string& cmd : bootmon::BuildFlashCommands(image, securityBit)) job.out << cmd << '\n';
  return EXIT_OK;
}

}  // namespace cli
