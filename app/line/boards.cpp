/*
 * Runs one flash job on several boards by spreading the job's calls over one run per board. The
 * job talks to a single finder, programmer and port; opening, queueing and closing go to the
 * boards behind them, and each board then pumps the image on its own. A board's result and ended
 * flag are set either when its port fails to open or by its run's finished callback, and AllEnded
 * and Results read them. The set's own callbacks are looked up when an event arrives, so they may
 * be registered after construction.
 */
#include "app/line/boards.h"

#include <QObject>
#include <utility>

#include "bootmon/qt/pump.h"
#include "common/error.h"

namespace app {

namespace {

// Every line of one board, with the board's name in front.
class PrefixSink final : public fwm::LogSink {
 public:
  PrefixSink(fwm::LogSink& inner, std::string port, std::string prefix)
      : inner_(inner), port_(std::move(port)), prefix_(std::move(prefix)) {}
  void AddLine(const std::string& line) override { inner_.AddBoardLine(port_, prefix_, line); }
  void AddStampedLine(const std::string& stamp, const std::string& message) override {
    inner_.AddStampedBoardLine(port_, prefix_, stamp, message);
  }

 private:
  fwm::LogSink& inner_;
  std::string port_;
  std::string prefix_;
};

}  // namespace

struct BoardSet::Board {
  // The run owns the prefixing sink, but that sink only refers to the shared one, which must
  // outlive the board.
  Board(const std::string& path, fwm::LogSink& sink, const fwm::Clock& clock, bootmon::BoardFinder& finder,
        const PumpSettings& settings)
      : run(path, std::make_unique<PrefixSink>(sink, path, "[" + BoardName(path) + "] "), clock, finder,
            settings) {
    // Set at construction, so that Results can name a board that never gets as far as opening.
    result.port = path;
  }
  BoardRun run;
  BoardEnd result;
  bool ended = false;
};

// The set as the job sees it: one board finder that finds "the" board, one port that opens
// them all, one programmer that queues the image on each. A board that cannot be opened is
// ended with its reason; the others go on.
class BoardSet::Fanout final : public bootmon::BoardFinder,
                               public bootmon::Programmer,
                               public bootmon::BootPort {
 public:
  explicit Fanout(BoardSet& set) : set_(set) {}

  // BoardFinder
  std::optional<std::string> DetectDevice() override {
    // The first port stands for the whole set; an empty set reads as no board found.
    if (set_.boards_.empty()) return std::nullopt;
    return set_.boards_.front()->result.port;
  }
  std::vector<std::string> DetectAllDevices() override {
    std::vector<std::string> all;
    for (const auto& b : set_.boards_) all.push_back(b->result.port);
    return all;
  }

  // Programmer
  bootmon::BootPort& Port() override { return *this; }
  void SetPosition(int position) override {
    for (const auto& b : set_.boards_) b->run.Pump().SetPosition(position);
  }
  void ProgramFlash(fwm::ImageBuffer image, int32_t securityBit) override {
    // The bytes are taken out once and every board gets an ImageBuffer built from them, since one
    // image cannot be moved into several runs.
    const std::vector<uint8_t> bytes = image.Bytes();
    for (const auto& b : set_.boards_) {
      // A board that failed in Open already has its reason; queueing on it would start a pump on a
      // port that did not open.
      if (b->ended) continue;
      b->run.Flash(fwm::ImageBuffer(bytes), securityBit);
    }
  }

  void SetReadIdentity(bool on) override {
    for (const auto& b : set_.boards_) b->run.Pump().SetReadIdentity(on);
  }
  // Each board's identifier is its own pump's; the set as a whole has none.
  const std::string& BoardId() const override {
    static const std::string none;
    return none;
  }

  // BootPort: the boards' own ports, opened and closed together.
  void SetDevice(const std::string&) override {}
  std::string Device() const override { return std::to_string(set_.boards_.size()) + " boards"; }
  // Tries each board that has not ended and throws only when none opened, so one working port lets
  // the job go on. With three boards of which the second fails, opened ends at 2, the second is
  // ended with its reason and nothing is thrown. If all three fail, the first board's message
  // becomes the job's error.
  void Open() override {
    std::optional<std::string> first;
    size_t opened = 0;
    for (const auto& b : set_.boards_) {
      if (b->ended) continue;
      try {
        b->run.Open();
        ++opened;
      } catch (const std::exception& e) {
        b->run.Log().PrintLog(e.what());
        b->result.reason = e.what();
        b->result.cause = bootmon::FailCause::Other;
        // This path does not call onFinished_; the owner finds such a board through Results, by
        // its reason.
        b->ended = true;
        if (!first) first = e.what();
      }
    }
    if (opened == 0 && first) throw fwm::Error(*first);
  }
  // True as soon as one port is open, to match Open, which succeeds with only some of the boards.
  bool IsOpen() const override {
    for (const auto& b : set_.boards_)
      if (b->run.Serial().IsOpen()) return true;
    return false;
  }
  std::optional<std::string> WriteData(std::string_view) override {
    return "each board is written by its own pump";
  }
  std::optional<std::string> Drain(int) override { return "each board is drained by its own pump"; }
  void Close() override {
    for (const auto& b : set_.boards_) b->run.Serial().Close();
  }

 private:
  BoardSet& set_;
};

// Searching back from position 0 can match only at the start, so this is a prefix test:
// "/dev/ttyACM1" gives "ttyACM1", and "COM3" comes back whole.
std::string BoardSet::BoardName(const std::string& port) {
  const std::string dev = "/dev/";
  return port.rfind(dev, 0) == 0 ? port.substr(dev.size()) : port;
}

BoardSet::BoardSet(const std::vector<std::string>& ports, bootmon::BoardFinder& finder, fwm::LogSink& sink,
                   const fwm::Clock& clock, const PumpSettings& settings) {
  for (const std::string& path : ports) {
    auto board = std::make_unique<Board>(path, sink, clock, finder, settings);
    // The callbacks keep this heap address, which stays valid when the unique_ptr moves into the
    // vector and when the vector grows.
    Board* b = board.get();
    // Taken before the push_back below, so it equals the board's place in ports: 0 for the first.
    const size_t index = boards_.size();
    // The result is noted before anyone else hears the board end.
    b->run.OnFinished([this, b, index](bool ok) {
      // Set before onFinished_ is called, so that a listener hearing of the last board already
      // gets true from AllEnded.
      b->ended = true;
      const BoardEnd end = b->run.End();
      b->result.done = ok;
      b->result.reason = ok ? std::string() : end.reason;
      b->result.cause = ok ? bootmon::FailCause::None : end.cause;
      b->result.bytes = end.bytes;
      b->result.seconds = end.seconds;
      if (onFinished_) onFinished_(index, ok);
    });
    b->run.OnProgress([this, index](int position, int maximum) {
      if (onProgress_) onProgress_(index, position, maximum);
    });
    boards_.push_back(std::move(board));
  }
  fanout_ = std::make_unique<Fanout>(*this);
}

// Defined here because unique_ptr needs the complete Board and Fanout to delete them, and the
// header only declares both.
BoardSet::~BoardSet() = default;

bootmon::BoardFinder& BoardSet::Finder() {
  return *fanout_;
}
bootmon::Programmer& BoardSet::Programmer() {
  return *fanout_;
}
size_t BoardSet::Size() const {
  return boards_.size();
}

BoardRun& BoardSet::Run(size_t board) {
  return boards_.at(board)->run;
}

// An empty set counts as ended, since no board is found still running.
bool BoardSet::AllEnded() const {
  for (const auto& b : boards_)
    if (!b->ended) return false;
  return true;
}

// A copy in the order of the ports given; it does not follow boards that end later.
std::vector<BoardEnd> BoardSet::Results() const {
  std::vector<BoardEnd> out;
  for (const auto& b : boards_) out.push_back(b->result);
  return out;
}

}  // namespace app
