#pragma once
// The command line's parser: the options valid with every form (ParseArgs in cli.h), then each
// subcommand's own arguments as its row in the table accepts them, and the checks of values
// that several subcommands share.
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace cli {

// A subcommand's own arguments after the global options were taken out.
struct SubArgs {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  std::map<std::string, std::vector<std::string>> lists;  // repeatable options, in order
  std::set<std::string> flags;
  std::optional<bool> pcmSwap, dsdSwap, fireEvents;
};

struct SubOptions {
  std::vector<std::string> valueOptions;  // take one value: "--filter TEXT" or "--filter=TEXT"
  std::vector<std::string> flagOptions;   // no value
  bool userFlags = false;                 // --pcm-swap=0|1, --dsd-swap=0|1, --fire-events=0|1
  std::vector<std::string> listOptions;   // take one value each time they are given
};

// Splits "--name=value" into its two halves; "--name" alone gives no value.
std::pair<std::string, std::optional<std::string>> SplitOption(const std::string& arg);

// Options are "--name" and the two short ones; "-1", "-$10", "-%101" (number texts) and
// "-muted" (a description) are arguments.
bool LooksLikeOption(const std::string& arg);

// The subcommand's arguments as accepts takes them; throws UsageError naming sub for an
// unknown option or one without its value.
SubArgs ParseSub(const std::string& sub, const std::vector<std::string>& args, const SubOptions& accepts);

// Throws UsageError unless there are min to max positional arguments (what: their names).
void ExpectPositional(const std::string& sub, const SubArgs& a, size_t min, size_t max, const char* what);

bool AllDigits(const std::string& text, int (*is)(int));

// The largest count an option takes: nine digits, so that it fits any size_t.
inline constexpr size_t MAX_COUNT = 999999999;

// The value of a count option (--count, --last): a whole number from 1 to MAX_COUNT; else
// UsageError "<sub>: <option> takes a number of <what> from 1 to 999999999, not <text>".
size_t CountArg(const std::string& sub, const std::string& option, const std::string& text, const char* what);

}  // namespace cli
