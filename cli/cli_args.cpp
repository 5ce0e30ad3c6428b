/*
 * Parses the command line in two passes. ParseArgs takes out the options valid with every form and
 * leaves the subcommand with its own words in order; ParseSub then sorts those words by what the
 * subcommand accepts, and ExpectPositional checks how many plain arguments remain. Both passes
 * stop looking for options at "--", and wrong usage is thrown as UsageError.
 */
#include "cli/cli_args.h"

#include <algorithm>
#include <cctype>

#include "cli/cli.h"

namespace cli {

namespace {

// The value must be joined with "=": "--pcm-swap 1" is refused, because the next argument is not
// looked at for these options.
bool ParseBit(const std::string& option, const std::optional<std::string>& value, const std::string& sub) {
  if (!value || (*value != "0" && *value != "1")) throw UsageError(sub + ": " + option + " takes =0 or =1");
  return *value == "1";
}

}  // namespace

// Cuts at the first "=" only, so "--key=a=b" gives "--key" and "a=b". "--key=" gives an empty
// value, not a missing one, and words without "--", such as "VID=1234", stay whole.
std::pair<std::string, std::optional<std::string>> SplitOption(const std::string& arg) {
  const size_t eq = arg.find('=');
  if (arg.rfind("--", 0) != 0 || eq == std::string::npos) return {arg, std::nullopt};
  return {arg.substr(0, eq), arg.substr(eq + 1)};
}

// Other words with a single dash count as plain arguments. "--" itself passes this test, so
// callers must handle it separately.
bool LooksLikeOption(const std::string& arg) {
  return arg.rfind("--", 0) == 0 || arg == "-o" || arg == "-h";
}

SubArgs ParseSub(const std::string& sub, const std::vector<std::string>& args, const SubOptions& accepts) {
  SubArgs out;
  bool onlyPositional = false;
  const auto misuse = [&sub](const std::string& what) { return UsageError(sub + ": " + what); };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (onlyPositional || !LooksLikeOption(arg)) {
      out.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyPositional = true;
      continue;
    }
    auto [name, value] = SplitOption(arg);
    const auto has = [](const std::vector<std::string>& v, const std::string& n) {
      return std::find(v.begin(), v.end(), n) != v.end();
    };
    if (has(accepts.valueOptions, name) || has(accepts.listOptions, name)) {
      if (!value) {
        if (i + 1 >= args.size()) throw misuse(name + " needs a value");
        // The next argument is taken whatever it looks like, even one that begins with "--".
        value = args[++i];
      }
      if (has(accepts.listOptions, name)) {
        if (value->empty()) throw misuse(name + " needs a value");
        // Repeats add up in the order given, while for a single-valued option below the last one
        // wins.
        out.lists[name].push_back(*value);
      } else {
        out.values[name] = *value;
      }
    } else if (has(accepts.flagOptions, name) && !value) {
      out.flags.insert(name);
    } else if (accepts.userFlags && name == "--pcm-swap") {
      out.pcmSwap = ParseBit(name, value, sub);
    } else if (accepts.userFlags && name == "--dsd-swap") {
      out.dsdSwap = ParseBit(name, value, sub);
    } else if (accepts.userFlags && name == "--fire-events") {
      out.fireEvents = ParseBit(name, value, sub);
    } else {
      // A plain flag given a value, such as "--json=1", also ends here.
      throw misuse("unknown option " + arg);
    }
  }
  return out;
}

// With max at size_t(-1) the second test cannot be true. Otherwise positional[max] is the first
// surplus argument: with max 1, "a b" names b.
void ExpectPositional(const std::string& sub, const SubArgs& a, size_t min, size_t max, const char* what) {
  if (a.positional.size() < min) throw UsageError(sub + ": missing " + what);
  if (a.positional.size() > max) throw UsageError(sub + ": unexpected argument " + a.positional[max]);
}

// True for empty text, so callers test for that themselves. The unsigned char matters: the ctype
// functions are undefined for negative values.
bool AllDigits(const std::string& text, int (*is)(int)) {
  return std::all_of(text.begin(), text.end(), [is](unsigned char c) { return is(c) != 0; });
}

size_t CountArg(const std::string& sub, const std::string& option, const std::string& text,
                const char* what) {
  // Nine digits at most, 999999999, fit an unsigned long of 32 bits, so stoul cannot go out of
  // range.
  const bool number = !text.empty() && text.size() <= 9 && AllDigits(text, isdigit);
  if (!number || std::stoul(text) == 0)
    throw UsageError(sub + ": " + option + " takes a number of " + what + " from 1 to " +
                     std::to_string(MAX_COUNT) + ", not " + text);
  return std::stoul(text);
}

CliArgs ParseArgs(const std::vector<std::string>& args) {
  CliArgs out;
  bool onlyPositional = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (onlyPositional) {
      out.command.push_back(arg);
      continue;
    }
    auto [name, value] = SplitOption(arg);
    // Recognised after the subcommand too, so no subcommand can have options of its own with these
    // names.
    if (name == "--settings" || name == "--data-dir") {
      if (!value) {
        if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
        value = args[++i];
      }
      if (value->empty()) throw UsageError(name + " needs a value");
      (name == "--settings" ? out.settingsFile : out.dataDir) = std::filesystem::path(*value);
    } else if (arg == "--help" || arg == "-h") {
      out.help = true;
    } else if (arg == "--") {
      // Keeps file names that begin with "-" away from the option parsers; the subcommand's
      // parser sees the "--" too.
      if (out.command.empty()) throw UsageError("missing subcommand before --");
      out.command.push_back(arg);
      onlyPositional = true;
    } else if (out.command.empty()) {
      if (arg == "--version") {
        out.version = true;
      } else if (LooksLikeOption(arg)) {
        throw UsageError("unknown option " + arg);
      } else {
        out.command.push_back(arg);
      }
    } else {
      // Unknown options after the subcommand pass through unjudged; ParseSub knows which ones are
      // accepted.
      out.command.push_back(arg);
    }
  }
  return out;
}

}  // namespace cli
