#pragma once
// The SQLite files of the history (a history file, the spool in front of a server) as files:
// what a path may be before SQLite is let near it, how one is made private, and what is done
// with one SQLite can no longer read. Nothing here opens a database file with a descriptor of
// its own: POSIX record locks belong to the process and the file, so closing any descriptor
// of a database file drops every lock SQLite holds on it through its own, and another
// process then takes the write-ahead log for unused, checkpoints and deletes it.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace app {

// Why `file` can never be an SQLite database of ours ("is a FIFO, not a database file"), or
// nothing; see CheckHistoryPath.
std::optional<std::string> HistoryPathProblem(const std::filesystem::path& file);

// Throws HistoryError when `file` can never be an SQLite database of ours: a FIFO, a device,
// a folder, a socket, a link that leads nowhere or to any of those. A regular file (or a link
// to one) passes, and so does a missing one, which the first record makes. `what` names the
// file in the message ("the history /x/h.sqlite"). Only stat(2) and lstat(2): nothing waits.
void CheckHistoryPath(const std::filesystem::path& file, const std::string& what);

// Makes an SQLite file's folder (private to this user) and the file itself with mode 0600
// when they are missing, before the driver opens it; SQLite gives its -wal and -shm files the
// database's mode. An existing file is left as it is, never opened. Throws HistoryError.
void CreatePrivateFile(const std::filesystem::path& file, const std::string& what);

// A database file SQLite cannot read (not a database, or damaged) is moved aside with its
// write-ahead log, never deleted: "<file>.damaged-<UTC time>" and "...-wal". Nothing is moved
// when the file is not there any more, or is no longer the one found damaged (another process
// set it aside first). What was moved, and how many records it may hold: the distinct record
// ids that can still be read in its bytes, a hint for whoever recovers it.
struct SetAside {
  std::filesystem::path moved;  // where the file is now
  size_t mayHold = 0;
};
std::optional<SetAside> SetAsideDamaged(const std::filesystem::path& file, const std::string& what);

// "the history spool P could not be read (why); it was set aside as Q, which may hold N
// records; a new spool was made"
std::string SetAsideText(const std::string& what, const std::string& why, const SetAside& aside);

}  // namespace app
