#include "app/production_line.h"

#include <QElapsedTimer>
#include <QObject>
#include <filesystem>
#include <set>
#include <utility>

#include "app/board_run.h"
#include "app/boards.h"
#include "app/device_factory.h"
#include "app/job_record.h"
#include "app/paths.h"
#include "app/same_board.h"
#include "bootmon/qt/pump.h"
#include "bootmon/qt/qt_boot_port.h"
#include "common/error.h"

namespace app {

namespace {

namespace fs = std::filesystem;

// A slot path is a link udev makes and takes away with the board; nothing tells a process
// when a link appears or goes, so the paths are looked at every 200 ms: often enough that an
// operator sees the flash start as the board is seated, seldom enough to cost nothing.
constexpr int kSlotPollMs = 200;
// Without slots the usb backend's boards are looked for when udev says a serial port came or
// went. Where its monitor cannot be had, and on the simulated module, the finder enumerates
// the boot-monitor ports instead: that costs more than a stat, and a board's appearance needs
// no faster answer than half a second.
constexpr int kFinderPollMs = 500;

// The lines of one board (port given) or of none, into the station's output.
class OutputSink final : public fwm::LogSink {
 public:
  OutputSink(LineOutput& output, std::optional<std::string> port) : output_(output), port_(std::move(port)) {}
  void AddLine(const std::string& line) override { output_.LogLine(port_, line); }

 private:
  LineOutput& output_;
  std::optional<std::string> port_;
};

}  // namespace

struct ProductionLine::Slot {
  enum class State { Armed, Flashing, WaitingToGo };
  std::string name;  // the slot path, else the port
  State state = State::Armed;
  bool present = false;
  std::string syspath;              // its tty in sysfs, as udev knew it when the board came
  std::unique_ptr<BoardRun> board;  // the last board's pump and port, kept until the next
  std::optional<BoardEnd> last;     // how the last board ended

  SlotStatus Status() const {
    SlotStatus s;
    s.slot = name;
    s.place = name;
    s.state = state == State::Flashing      ? SlotState::Flashing
              : state == State::WaitingToGo ? SlotState::RemoveBoard
                                            : SlotState::Waiting;
    s.last = last;
    return s;
  }
};

ProductionLine::ProductionLine(const Settings& settings, LineOutput& output, Seams seams)
    : settings_(settings),
      output_(output),
      seams_(std::move(seams)),
      mainSink_(std::make_unique<OutputSink>(output, std::nullopt)),
      log_(*mainSink_, seams_.clock ? *seams_.clock : systemClock_) {
  ownFinder_ = seams_.finder == nullptr;
  finder_ = ownFinder_ ? MakeBoardFinder(settings_) : std::move(seams_.finder);
  recorder_ = std::make_unique<JobRecorder>(settings_, log_,
                                            [this](const std::string& line) { output_.Warning(line); });
  QObject::connect(&poll_, &QTimer::timeout, [this] { Poll(); });
}

// The pumps unhook themselves from their ports before the ports go (Board's member order).
ProductionLine::~ProductionLine() = default;

std::optional<bootmon::JobOutcome> ProductionLine::Prepare(firmware::CpuJobIO& io) {
  // Nothing is found, opened or queued here: the preparation needs no board.
  bootmon::QtBootPort unused;
  bootmon::Pump none(unused, log_);
  firmware::FlashEnv env{log_,
                         *finder_,
                         none,
                         settings_.serverUrl,
                         settings_.passPhrase,
                         settings_.Download(seams_.download),
                         settings_.passPhraseProblem};
  if (auto ended = firmware::PrepareCpuFirmware(env, io, image_)) {
    if (ended->cause == bootmon::FailCause::Download && settings_.serverUrl.empty()) {
      const std::string line = NoServerUrlText(settings_);
      log_.PrintLog(line);
      return bootmon::JobOutcome::Ended(ended->cause, line);
    }
    return ended;
  }
  imageSha_ = ImageSha256(image_.Bytes());
  return std::nullopt;
}

void ProductionLine::Start(const LineOptions& options) {
  options_ = options;
  recorder_->Begin("cpu", options.version, settings_.pace, settings_.verify);
  recorder_->SetImage(image_.Bytes());
  bySlot_ = !options.slots.empty();
  for (const std::string& path : DistinctBoards(options.slots)) {
    auto slot = std::make_unique<Slot>();
    slot->name = path;
    output_.SlotChanged(slot->Status(), false);
    slots_[path] = std::move(slot);
  }
  if (bySlot_)
    poll_.start(kSlotPollMs);
  else if (!WatchHotplug())
    poll_.start(kFinderPollMs);
  Poll();  // the first look: the boards already plugged in
}

// The usb backend's boards come and go with their serial ports: udev's events say when to look.
bool ProductionLine::WatchHotplug() {
  if (!ownFinder_ || settings_.device.backend != "usb") return false;
  try {
    hotplug_ = std::make_unique<TtyHotplug>(
        [this](TtyHotplug::Change change, const std::string& node, const std::string& syspath) {
          OnHotplug(change, node, syspath);
        });
  } catch (const fwm::Error& e) {
    output_.Warning(std::string(e.what()) + ": looking for boards every 0.5 s instead");
    return false;
  }
  if (!TtyHotplug::UdevRuns())
    output_.Warning(
        "udev does not run here (no /run/udev/control): a board plugged in later may go unseen; "
        "name its port with --slot");
  return true;
}

void ProductionLine::OnHotplug(TtyHotplug::Change change, const std::string& node,
                               const std::string& syspath) {
  if (change != TtyHotplug::Change::Removed) {
    PollFinder();
    CheckOver();
    return;
  }
  // The board went: a board that comes back there is a new board. One in progress ends on its
  // own (its port is gone); its slot goes once it has ended. The event may name the port, the
  // board's USB device above it, or the node a slot's link (BootMonitorPort) leads to; a link
  // udev took away says so too.
  const auto gone = [&](const std::string& name, const Slot& slot) {
    std::error_code ec;
    return name == node || (!node.empty() && ResolvedPath(name) == node) || !fs::exists(name, ec) ||
           (!slot.syspath.empty() && !syspath.empty() &&
            (slot.syspath == syspath || slot.syspath.starts_with(syspath + "/")));
  };
  for (auto it = slots_.begin(); it != slots_.end();) {
    Slot& slot = *it->second;
    if (!gone(it->first, slot)) {
      ++it;
    } else if (slot.state == Slot::State::Flashing) {
      slot.present = false;
      ++it;
    } else {
      output_.SlotChanged(slot.Status(), true);
      it = slots_.erase(it);
    }
  }
  CheckOver();
}

// The slots whose boards went while they were flashed, once their jobs have ended.
void ProductionLine::ForgetGone() {
  std::erase_if(slots_, [this](const auto& entry) {
    const bool gone = entry.second->state != Slot::State::Flashing && !entry.second->present;
    if (gone) output_.SlotChanged(entry.second->Status(), true);
    return gone;
  });
}

void ProductionLine::Drain() {
  if (!draining_) log_.PrintLog("Stopping: no new board is started; the boards in progress finish");
  draining_ = true;
  CheckOver();
}

void ProductionLine::Abort() {
  draining_ = true;
  for (auto& [name, slot] : slots_)
    if (slot->state == Slot::State::Flashing) {
      EndBoard(*slot, false, bootmon::FailCause::Interrupted, INTERRUPTED_REASON);
      slot->board.reset();  // its pump stops here, not from inside one of its own signals
    }
  CheckOver();
}

bool ProductionLine::MayStart() const {
  return !draining_ && (!options_.count || started_ < *options_.count);
}

bool ProductionLine::Over() const {
  if (MayStart() || recorder_->Pending() > 0) return false;
  for (const auto& [name, slot] : slots_)
    if (slot->state == Slot::State::Flashing) return false;
  return true;
}

void ProductionLine::CheckOver() {
  if (overSaid_ || !Over()) return;
  overSaid_ = true;
  poll_.stop();
  if (onOver_) onOver_();
}

void ProductionLine::Poll() {
  if (bySlot_)
    PollPaths();
  else
    PollFinder();
  CheckOver();
}

// A slot's board is there while its path exists.
void ProductionLine::PollPaths() {
  for (auto& [name, slot] : slots_) {
    std::error_code ec;
    slot->present = fs::exists(name, ec);
    if (slot->state == Slot::State::WaitingToGo && !slot->present) {
      slot->state = Slot::State::Armed;
      output_.SlotChanged(slot->Status(), false);
      const fwm::Clock& clock = seams_.clock ? *seams_.clock : systemClock_;
      output_.LogLine(name, fwm::LogStamp(clock.Now()) + "The board has gone: the slot waits for the next");
    }
    if (slot->state == Slot::State::Armed && slot->present && MayStart()) StartBoard(*slot);
  }
}

// Every port the finder reports is a slot of its own while the board is there.
void ProductionLine::PollFinder() {
  const std::vector<std::string> found = DistinctBoards(finder_->DetectAllDevices());
  const std::set<std::string> present(found.begin(), found.end());
  for (auto it = slots_.begin(); it != slots_.end();) {
    Slot& slot = *it->second;
    if (slot.state != Slot::State::Flashing && !present.count(it->first)) {
      output_.SlotChanged(slot.Status(), true);
      it = slots_.erase(it);  // gone: a board that comes back there is a new board
    } else {
      ++it;
    }
  }
  for (const std::string& port : found) {
    auto [it, added] = slots_.try_emplace(port);
    if (added) {
      it->second = std::make_unique<Slot>();
      it->second->name = port;
      if (hotplug_) it->second->syspath = hotplug_->SysPathOf(ResolvedPath(port));
      output_.SlotChanged(it->second->Status(), false);
    }
    it->second->present = true;
    if (it->second->state == Slot::State::Armed && MayStart()) StartBoard(*it->second);
  }
}

void ProductionLine::StartBoard(Slot& slot) {
  ++started_;
  slot.state = Slot::State::Flashing;
  output_.SlotChanged(slot.Status(), false);
  slot.board.reset();
  slot.board =
      std::make_unique<BoardRun>(slot.name, std::make_unique<OutputSink>(output_, slot.name),
                                 seams_.clock ? *seams_.clock : systemClock_, *finder_,
                                 PumpSettings{settings_.pace, settings_.verify, seams_.pumpIntervalMs});
  BoardRun& b = *slot.board;
  b.Pump().SetReadIdentity(true);
  Slot* s = &slot;
  b.OnFinished([this, s](bool ok) {
    const BoardEnd end = s->board->End();
    EndBoard(*s, ok, ok ? bootmon::FailCause::None : end.cause, ok ? std::string() : end.reason);
  });
  b.OnProgress([this, s](int position, int maximum) { output_.Progress(s->name, position, maximum); });
  try {
    b.Open();
    b.Flash(fwm::ImageBuffer(image_.Bytes()), 1);
  } catch (const std::exception& e) {
    b.Log().PrintLog(e.what());
    EndBoard(slot, false, bootmon::FailCause::Other, fwm::OneLine(e.what()));
  }
}

void ProductionLine::EndBoard(Slot& slot, bool ok, bootmon::FailCause cause, const std::string& reason) {
  if (slot.state != Slot::State::Flashing) return;
  slot.state = Slot::State::WaitingToGo;
  BoardRun& b = *slot.board;
  b.Stop();
  if (cause == bootmon::FailCause::Interrupted) b.Log().PrintLog(reason);
  BoardEnd result;
  result.slot = slot.name;
  result.port = slot.name;
  result.uid = b.Pump().BoardId();
  result.done = ok;
  result.cause = ok ? bootmon::FailCause::None : cause;
  result.reason = ok ? std::string() : reason;
  result.bytes = int64_t(image_.Size());
  result.seconds = b.Seconds();
  ok ? ++done_ : ++failed_;
  Record(result);
  finder_->Released(ResolvedPath(slot.name));
  slot.last = result;
  output_.SlotChanged(slot.Status(), false);
  // A slot path that went while the board ran is armed again at the next look; a port udev
  // said was removed is forgotten once this signal is over (the slot owns the pump).
  if (hotplug_ && !slot.present) QTimer::singleShot(0, &poll_, [this] { ForgetGone(); });
  CheckOver();
}

// Written after the outcome, never before it, and off this thread: the board's line comes once
// its record is durable. A history that cannot be written is a warning.
void ProductionLine::Record(BoardEnd& result) {
  recorder_->Record(result, [this, result](const BoardEnd& end) mutable {
    const std::string slot = result.slot;
    result = end;
    result.slot = slot;
    output_.BoardEnded(result);
    CheckOver();
  });
}

}  // namespace app
