/*
 * Shows an error either in a modal box or through a hook that takes the box's place, and ends the
 * event loop when the answer asks for it. Both ways of getting an answer meet again in
 * ShowErrorBox, so a hook that returns EndProgram really quits. The plain message has a hook of
 * its own and no answer. Each hook lives in a function-local static, empty until set, and is
 * shared by the whole process.
 */
#include "window/error_box.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

namespace window {

namespace {
ErrorBoxHook& ErrorHook() {
  static ErrorBoxHook hook;
  return hook;
}
MessageBoxHook& MessageHook() {
  static MessageBoxHook hook;
  return hook;
}
// exit() does nothing while no event loop runs, which is the case for an error raised while
// the window is being built: then the request waits in the queue and ends the loop as it starts.
void EndProgram() {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  // A box shown before has already left its own loop, so the level is 0 during construction and at
  // least 1 in a slot called from the main loop.
  if (QThread::currentThread()->loopLevel() > 0)
    QCoreApplication::exit(1);
  else
    QMetaObject::invokeMethod(
        app, [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
}

}  // namespace

ErrorBoxHook SetErrorBoxHook(ErrorBoxHook hook) {
  return std::exchange(ErrorHook(), std::move(hook));
}

MessageBoxHook SetMessageBoxHook(MessageBoxHook hook) {
  return std::exchange(MessageHook(), std::move(hook));
}

ErrorChoice ShowErrorBox(QWidget* parent, const std::string& message) {
  ErrorChoice choice;
  // A hook called through Guard must not throw: Guard is noexcept, so the program would terminate.
  if (ErrorHook()) {
    choice = ErrorHook()(message);
  } else {
    QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(),
                    QString::fromStdString(message), QMessageBox::NoButton, parent);
    box.setObjectName(QStringLiteral("ErrorBox"));
    QPushButton* cont = box.addButton(QString::fromLatin1(CONTINUE_TEXT), QMessageBox::AcceptRole);
    box.addButton(QString::fromLatin1(END_PROGRAM_TEXT), QMessageBox::DestructiveRole);
    box.setDefaultButton(cont);
    // Escape or closing the box counts as "Continue"; only a click on the other button ends the
    // program.
    box.setEscapeButton(cont);
    box.exec();
    choice = box.clickedButton() == cont ? ErrorChoice::Continue : ErrorChoice::EndProgram;
  }
  if (choice == ErrorChoice::EndProgram) EndProgram();
  return choice;
}

void ShowErrorMessage(QWidget* parent, const std::string& text) {
  if (MessageHook()) {
    MessageHook()(text);
    return;
  }
  QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), QString::fromStdString(text),
                  QMessageBox::Ok, parent);
  box.setObjectName(QStringLiteral("MessageBox"));
  box.exec();
}

}  // namespace window
