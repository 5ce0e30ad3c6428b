#pragma once
// The one error type of the program. Its message is what the user sees: in the window's
// error box, or on stderr from the command line.
#include <stdexcept>
#include <string>
#include <string_view>

namespace fwm {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A text as one line of a message, for stderr, the log and the error box: CR and LF show as
// \r and \n, so a message that quotes what a user gave stays one line however the text was
// made. Everything else stays as it is: a message is read, not parsed (a field of a
// tab-separated line takes fwm::EscapeField instead).
inline std::string MessageLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace fwm
