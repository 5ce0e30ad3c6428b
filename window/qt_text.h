#pragma once
// The core's texts are UTF-8 std::strings; the widgets take QStrings.
#include <QString>
#include <string>

namespace window {

inline QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

}  // namespace window
