#pragma once
// One board, one stream: two pumps on one port would mix their strings in the monitor.
#include <string>
#include <vector>

namespace app {

// The ports in the order given, each board once: names of one device node ("/dev//pts/3",
// "/dev/./pts/3", a link to it) are one board, and the first name given wins. Two names are
// one board when, after following links, they are the same device (st_rdev), or, for what is
// not a device node (a missing path, a plain file), when their canonical paths are equal.
std::vector<std::string> DistinctBoards(const std::vector<std::string>& ports);

// The path with every symbolic link on it followed, "." and ".." folded; where a link cannot be
// read the rest is kept as written.
std::string ResolvedPath(const std::string& port);

}  // namespace app
