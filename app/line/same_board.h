#pragma once
// One board, one stream: two pumps on one port would mix their strings in the monitor.
#include <optional>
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

// What a slot path leads to: nothing, a terminal device (a board's port), or something that
// can never be one (a folder, a plain file, a FIFO, another device such as /dev/null).
enum class NodeKind { Missing, Terminal, Other };
NodeKind KindOf(const std::string& path);
// What a path that is no terminal device is instead: "a folder", "a plain file", "a FIFO",
// "a character device" (such as /dev/null), ...
std::string DescribeNode(const std::string& path);

// Who else has this port open: "fwmanager (pid 1234)" ("pid 1234" when its program cannot be
// read), said as "held by ..." wherever a held port is named; from the serial port's lock file of
// a process that still runs, else from the descriptors in /proc/<pid>/fd that lead to the same
// device; nothing when none is found (another user's processes cannot be seen). This process
// is never its own holder.
std::optional<std::string> HolderOf(const std::string& port);

}  // namespace app
