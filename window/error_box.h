#pragma once
// The window's error box. Qt does not carry an exception through its event loop, so every
// handler slot runs inside Guard: an exception that leaves the handler ends that event only,
// its message is shown, and the user chooses to continue or to end the program.
#include <exception>
#include <functional>
#include <string>
#include <utility>

class QWidget;

namespace window {

enum class ErrorChoice { Continue, EndProgram };

inline constexpr const char* CONTINUE_TEXT = "Continue";
inline constexpr const char* END_PROGRAM_TEXT = "End program";
inline constexpr const char* FILE_IO_ERROR_TEXT = "File IO error";

// Replaces the modal box (tests see the message without a modal loop); an empty hook brings
// the real box back. Returns the hook that was in place.
using ErrorBoxHook = std::function<ErrorChoice(const std::string& message)>;
ErrorBoxHook SetErrorBoxHook(ErrorBoxHook hook);

// Shows the message with the critical icon and the two choices; "End program" quits the
// application's event loop (exit code 1).
ErrorChoice ShowErrorBox(QWidget* parent, const std::string& message);

// Runs handler; an exception that leaves it goes to the error box.
template <class F>
void Guard(QWidget* parent, F&& handler) noexcept {
  try {
    std::forward<F>(handler)();
  } catch (const std::exception& e) {
    ShowErrorBox(parent, e.what());
  } catch (...) {
    ShowErrorBox(parent, "Unknown error");
  }
}

// The plain message dialog of "Apply": the text, the error icon and one OK button.
using MessageBoxHook = std::function<void(const std::string& text)>;
MessageBoxHook SetMessageBoxHook(MessageBoxHook hook);
void ShowErrorMessage(QWidget* parent, const std::string& text);

}  // namespace window
