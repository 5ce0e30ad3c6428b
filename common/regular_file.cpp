/*
 * Turns one stat of a path into either a quiet return or an error naming the file's kind.
 */
#include "common/regular_file.h"

#include <sys/stat.h>

#include <string>

#include "common/error.h"

namespace fwm {

void ExpectRegularFile(const std::filesystem::path& file) {
  struct stat st {};
  // Every stat failure passes, a dangling link included, so returning does not prove the file
  // exists.
  if (::stat(file.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return;
  const char* kind = S_ISDIR(st.st_mode)    ? "a folder"
                     : S_ISFIFO(st.st_mode) ? "a FIFO"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                                            : "a device";
  throw Error("Cannot use " + file.string() + ": it is " + kind + ", not a regular file");
}

}  // namespace fwm
