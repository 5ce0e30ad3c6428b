#pragma once
// The one error type of the program. Its message is what the user sees: in the window's
// error box, or on stderr from the command line.
#include <stdexcept>
#include <string>

namespace fwm {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace fwm
