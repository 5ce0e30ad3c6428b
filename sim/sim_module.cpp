#include "sim/sim_module.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/error.h"
#include "common/replace_file.h"

namespace sim {
namespace {

namespace fs = std::filesystem;

// Answers wait here while the tool is not reading; past this they are dropped, as a board
// would lose them, rather than growing without end.
constexpr size_t MAX_PENDING_ANSWER = size_t{64} * 1024;

void SetCloseOnExec(int fd) {
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

void SetNonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

SimBoard::SimBoard(uint32_t flashSize, const fs::path& dumpDir) : monitor_(flashSize, dumpDir) {
  if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
    throw fwm::Error(std::string("Cannot open a pseudo-terminal for the simulated module: ") +
                     std::strerror(errno));
  SetCloseOnExec(master_);
  SetCloseOnExec(slave_);
  SetNonBlocking(master_);
  // Raw, so that no byte of a command or an answer is translated (no CR/LF mapping, no echo
  // of the commands back to the tool).
  termios tio{};
  tcgetattr(slave_, &tio);
  cfmakeraw(&tio);
  cfsetspeed(&tio, B115200);
  tcsetattr(slave_, TCSANOW, &tio);
  char name[256] = {};
  if (ttyname_r(slave_, name, sizeof name) != 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    int err = errno;
    CloseFd(master_);
    CloseFd(slave_);
    throw fwm::Error(std::string("Cannot set up the simulated module's terminal: ") + std::strerror(err));
  }
  portName_ = name;
  server_ = std::thread([this] { Serve(); });
}

SimBoard::~SimBoard() {
  stop_ = true;
  Wake();
  if (server_.joinable()) server_.join();
  CloseFd(wake_[0]);
  CloseFd(wake_[1]);
}

void SimBoard::Wake() {
  // A full pipe already holds a wake-up, so a failed write loses nothing.
  char c = 0;
  if (wake_[1] >= 0 && ::write(wake_[1], &c, 1) < 0) return;
}

void SimBoard::SetReading(bool on) {
  reading_ = on;
  Wake();
}

void SimBoard::SetVanishAfter(std::optional<uint64_t> bytes) {
  vanishAfter_ = bytes.value_or(NEVER);
  Wake();
}

void SimBoard::SetStopReadingAfter(std::optional<uint64_t> bytes) {
  stopReadingAfter_ = bytes.value_or(NEVER);
  Wake();
}

void SimBoard::Hangup() {
  hungUp_ = true;
  Wake();
  if (server_.joinable()) server_.join();
}

void SimBoard::Serve() {
  std::string out;
  char buf[4096];
  while (!stop_ && !hungUp_) {
    pollfd fds[2] = {{master_, 0, 0}, {wake_[0], POLLIN, 0}};
    if (reading_) fds[0].events |= POLLIN;
    if (!out.empty()) fds[0].events |= POLLOUT;
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) {
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
      continue;  // the flags may have changed: look at them before touching the terminal
    }
    if (fds[0].revents & (POLLERR | POLLNVAL)) break;
    if (reading_ && (fds[0].revents & POLLIN)) {
      const uint64_t limit = vanishAfter_;
      const uint64_t stall = stopReadingAfter_;
      // Never read past the byte at which the board goes away or hangs: the rest is never
      // taken in.
      const uint64_t have = received_;
      uint64_t room = sizeof buf;
      if (limit != NEVER) room = std::min(room, limit - std::min(limit, have));
      if (stall != NEVER) room = std::min(room, stall - std::min(stall, have));
      ssize_t n = room == 0 ? 0 : ::read(master_, buf, static_cast<size_t>(room));
      if (n > 0) {
        received_ += static_cast<uint64_t>(n);
        out += monitor_.Feed(std::string_view(buf, static_cast<size_t>(n)));
        if (out.size() > MAX_PENDING_ANSWER) out.resize(MAX_PENDING_ANSWER);
      }
      if (limit != NEVER && received_ >= limit) {
        hungUp_ = true;  // unplugged: what it still had to say is lost with it
        break;
      }
      if (stall != NEVER && received_ >= stall) {
        stalled_ = true;  // hung: plugged in, but it reads nothing more
        reading_ = false;
      }
    }
    if (!out.empty()) {
      ssize_t n = ::write(master_, out.data(), out.size());
      if (n > 0) out.erase(0, static_cast<size_t>(n));
    }
  }
  // A command-line run ends the moment its pump is done, while the last commands may still
  // wait in the terminal: take them in, so the flash and the dump hold all the tool sent.
  if (stop_ && !hungUp_ && !stalled_) {
    ssize_t n;
    while ((n = ::read(master_, buf, sizeof buf)) > 0)
      monitor_.Feed(std::string_view(buf, static_cast<size_t>(n)));
  }
  CloseFd(master_);
  CloseFd(slave_);
}

SimModule::SimModule(const SimSettings& settings) : settings_(settings) {
  const size_t count = std::max<size_t>(settings_.boards, 1);
  for (size_t k = 1; k <= count; ++k) {
    boards_.push_back(MakeBoard(k));
    serials_.push_back(++made_);
  }
  backAt_.resize(count);
}

std::unique_ptr<SimBoard> SimModule::MakeBoard(size_t k) const {
  const size_t count = std::max<size_t>(settings_.boards, 1);
  fs::path dump;
  if (!settings_.dumpDir.empty()) {
    dump = count == 1 ? fs::path(settings_.dumpDir)
                      : fs::path(settings_.dumpDir) / ("board" + std::to_string(k));
    std::error_code ec;
    fs::create_directories(dump, ec);
    if (ec)
      throw fwm::Error("Cannot create the simulated module's folder " + dump.string() + ": " + ec.message());
  }
  auto board = std::make_unique<SimBoard>(settings_.flashSize, dump);
  board->Monitor().SetBusyTime(std::chrono::milliseconds(settings_.busyMs));
  if (k == settings_.faultBoard) {
    board->Monitor().SetFaults(settings_.faults);
    board->SetVanishAfter(settings_.faults.vanishAfterBytes);
    board->SetStopReadingAfter(settings_.faults.stopReadingAfterBytes);
  }
  return board;
}

void SimModule::Released(const std::string& port) {
  if (settings_.replugSeconds == 0) return;
  for (size_t i = 0; i < boards_.size(); ++i) {
    if (boards_[i]->PortName() != port || boards_[i]->HungUp()) continue;
    boards_[i]->Hangup();
    backAt_[i] = std::chrono::steady_clock::now() + std::chrono::seconds(settings_.replugSeconds);
  }
}

void SimModule::Replug() {
  const auto now = std::chrono::steady_clock::now();
  for (size_t i = 0; i < boards_.size(); ++i) {
    if (!backAt_[i] || now < *backAt_[i]) continue;
    backAt_[i].reset();
    boards_[i] = MakeBoard(i + 1);
    serials_[i] = ++made_;
  }
}

SimModule::~SimModule() = default;

std::optional<std::string> SimModule::DetectDevice() {
  Replug();
  for (const auto& board : boards_)
    if (board->Present()) return board->PortName();
  return std::nullopt;
}

std::vector<std::string> SimModule::DetectAllDevices() {
  Replug();
  std::vector<std::string> ports;
  for (const auto& board : boards_)
    if (board->Present()) ports.push_back(board->PortName());
  return ports;
}

std::vector<bootmon::FoundBoard> SimModule::FindBoards() {
  Replug();
  std::vector<bootmon::FoundBoard> found;
  for (size_t i = 0; i < boards_.size(); ++i)
    if (boards_[i]->Present())
      found.push_back({boards_[i]->PortName(),
                       "sim " + std::to_string(serials_[i]),
                       "board " + std::to_string(i + 1),
                       {}});
  return found;
}

std::optional<uint64_t> SimModule::BytesTakenIn(const std::string& port) {
  // A board that went away keeps its old name while the system hands that name to a new
  // board: the board still there is the one on the port.
  for (const auto& board : boards_)
    if (board->PortName() == port && !board->HungUp()) return board->TakenIn();
  for (const auto& board : boards_)
    if (board->PortName() == port) return board->TakenIn();
  return std::nullopt;
}

}  // namespace sim
