#include "app/line/production_line.h"

#include <QElapsedTimer>
#include <QObject>
#include <filesystem>
#include <set>
#include <utility>

#include "app/device_factory.h"
#include "app/line/board_run.h"
#include "app/line/boards.h"
#include "app/line/job_record.h"
#include "app/line/same_board.h"
#include "app/paths.h"
#include "bootmon/qt/pump.h"
#include "bootmon/qt/qt_boot_port.h"
#include "bootmon/qt/watch_notifier.h"
#include "common/error.h"
#include "common/text.h"

namespace app {

namespace {

namespace fs = std::filesystem;

// A slot path is a link udev makes and takes away with the board. The paths are looked at
// every 200 ms, watch or not: often enough that an operator sees the flash start as the board
// is seated, seldom enough to cost nothing; where the finder can watch them, their watch
// wakes the line at once and tells of a board swapped between two looks.
constexpr int SLOT_POLL_MS = 200;
// Without slots the boards are looked for when the finder's watch says something came or went.
// Where it cannot watch, the finder enumerates the boot-monitor ports instead: that costs more
// than a stat, and a board's appearance needs no faster answer than half a second.
constexpr int FINDER_POLL_MS = 500;
// With a watch nothing is polled; the slots that wait for their boards to go are looked at
// this often, to say which have waited too long.
constexpr int OVERDUE_CHECK_MS = 1000;

// The lines of one board (port given) or of none, into the station's output.
class OutputSink final : public fwm::LogSink {
 public:
  OutputSink(LineOutput& output, std::optional<std::string> port) : output_(output), port_(std::move(port)) {}
  void AddLine(const std::string& line) override { output_.LogLine(port_, {}, line); }
  void AddStampedLine(const std::string& stamp, const std::string& message) override {
    output_.LogLine(port_, stamp, message);
  }

 private:
  LineOutput& output_;
  std::optional<std::string> port_;
};

}  // namespace

struct ProductionLine::Slot {
  std::string name;  // the slot path, else the port
  std::string place;
  SlotState state = SlotState::Waiting;
  bool present = false;
  std::string identity;    // the board's in it (FoundBoard::identity, or the node's behind a slot path)
  bool went = false;       // the slot's path or its node went (and may be back) since that board came
  std::string sysPath;     // its tty in sysfs, as the finder knew it when the board came
  std::string holder;      // Held: who holds the port
  bool notDevice = false;  // the slot path is there but no terminal device: said once
  std::chrono::steady_clock::time_point endedAt;
  bool overdue = false;
  std::unique_ptr<BoardRun> board;  // the last board's pump and port, kept until the next
  std::optional<BoardEnd> last;     // how the last board ended

  SlotStatus Status() const {
    SlotStatus s;
    s.slot = name;
    s.place = place.empty() ? name : place;
    s.state = state;
    s.holder = state == SlotState::Held ? holder : std::string();
    s.overdue = overdue;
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
  finder_ = seams_.finder ? std::move(seams_.finder) : MakeBoardFinder(settings_);
  recorder_ = std::make_unique<JobRecorder>(settings_, log_,
                                            [this](const std::string& line) { output_.Warning(line); });
  recorder_->OnNote([this](const std::string& line) { output_.Note(line); });
  QObject::connect(&poll_, &QTimer::timeout, [this] { Poll(); });
}

// The pumps unhook themselves from their ports before the ports go (Board's member order).
ProductionLine::~ProductionLine() = default;

std::optional<bootmon::JobOutcome> ProductionLine::Prepare(firmware::CpuJobIO& io) {
  // The preparation needs no board: nothing is found, opened or queued here.
  firmware::PrepareEnv env{log_, settings_.serverUrl, settings_.passPhrase,
                           settings_.Download(seams_.download), settings_.passPhraseProblem};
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

void ProductionLine::PreparationFailed(const bootmon::JobOutcome& ended, const std::string& version,
                                       bool counted) {
  options_.version = version;
  recorder_->Begin("cpu", version, settings_.pace, settings_.verify);
  BoardEnd result;
  result.cause = ended.cause;
  result.reason = ended.reason;
  result.notPrepared = true;
  if (counted) ++failed_;
  Record(result);
  // No board waits on this thread: the record is told before the caller ends the run.
  recorder_->Flush();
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
  if (bySlot_) {
    WatchSlots();
    poll_.start(SLOT_POLL_MS);
  } else {
    poll_.start(WatchBoards() ? OVERDUE_CHECK_MS : FINDER_POLL_MS);
  }
  // The first look: the boards already plugged in (a watch only tells of changes).
  if (!bySlot_) PollFinder();
  Poll();
}

// Where the finder can say when boards come and go, the line listens rather than looks.
bool ProductionLine::WatchBoards() {
  std::unique_ptr<bootmon::BoardWatch> watch;
  try {
    watch = finder_->Watch();
  } catch (const fwm::Error& e) {
    output_.Warning(std::string(e.what()) + ": looking for boards every 0.5 s instead");
    return false;
  }
  if (!watch) return false;
  if (const std::string caveat = watch->Caveat(); !caveat.empty()) output_.Warning(caveat);
  watch_ = std::make_unique<bootmon::WatchNotifier>(
      std::move(watch), [this](const std::vector<bootmon::BoardChange>& changes) { OnChanges(changes); });
  return true;
}

// A pseudo-terminal's number and inode come back for the next one opened: only a watch on the
// slots' paths tells a board swapped between two looks from the one before it. Without one
// the slots are still looked at; a real board's node is made anew with another inode.
void ProductionLine::WatchSlots() {
  std::vector<std::string> paths;
  for (const auto& [name, slot] : slots_) paths.push_back(name);
  std::unique_ptr<bootmon::BoardWatch> watch;
  try {
    watch = finder_->WatchPaths(paths);
  } catch (const fwm::Error& e) {
    output_.Warning(std::string(e.what()) + ": the slots are looked at every 0.2 s instead");
    return;
  }
  if (!watch) return;
  watch_ = std::make_unique<bootmon::WatchNotifier>(
      std::move(watch), [this](const std::vector<bootmon::BoardChange>& changes) { OnSlotChanges(changes); });
}

// The slots are looked at once the watch has news; once serving is over they stay as they
// were, as the looks stop too.
void ProductionLine::OnSlotChanges(const std::vector<bootmon::BoardChange>& changes) {
  if (overSaid_) return;
  NoteSlotChanges(changes);
  Poll();
}

// A slot whose path or node went has lost its board, whatever is there now. Lost events
// (Missed) cannot say which slot: the looks compare identities as without a watch, rather
// than flash every board in its socket again.
void ProductionLine::NoteSlotChanges(const std::vector<bootmon::BoardChange>& changes) {
  for (const bootmon::BoardChange& change : changes) {
    if (change.kind != bootmon::BoardChange::Kind::Removed) continue;
    if (const auto it = slots_.find(change.node); it != slots_.end()) it->second->went = true;
  }
}

void ProductionLine::OnChanges(const std::vector<bootmon::BoardChange>& changes) {
  bool look = false;
  for (const bootmon::BoardChange& change : changes) {
    if (change.kind != bootmon::BoardChange::Kind::Removed) {
      look = true;
      continue;
    }
    // The board went: a board that comes back there is a new board, even where the finder
    // still lists the same device (the removal is the finder's own word). One in progress ends
    // on its own (its port is gone); its slot goes once it has ended. The change may name the
    // port, the board's USB device above it, or the node a slot's link (BootMonitorPort) leads
    // to; a link taken away says so too.
    const std::string& node = change.node;
    const std::string& sysPath = change.sysPath;
    const auto gone = [&](const std::string& name, const Slot& slot) {
      std::error_code ec;
      return name == node || (!node.empty() && ResolvedPath(name) == node) || !fs::exists(name, ec) ||
             (!slot.sysPath.empty() && !sysPath.empty() &&
              (slot.sysPath == sysPath || slot.sysPath.starts_with(sysPath + "/")));
    };
    for (auto it = slots_.begin(); it != slots_.end();) {
      Slot& slot = *it->second;
      if (!gone(it->first, slot)) {
        ++it;
      } else if (slot.state == SlotState::Flashing) {
        slot.present = false;
        ++it;
      } else {
        output_.SlotChanged(slot.Status(), true);
        it = slots_.erase(it);
      }
    }
  }
  if (look) PollFinder();
  CheckOver();
}

// The slots whose boards went while they were flashed, once their jobs have ended.
void ProductionLine::ForgetGone() {
  std::erase_if(slots_, [this](const auto& entry) {
    const bool gone = entry.second->state != SlotState::Flashing && !entry.second->present;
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
    if (slot->state == SlotState::Flashing) {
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
    if (slot->state == SlotState::Flashing) return false;
  return true;
}

void ProductionLine::CheckOver() {
  if (overSaid_ || !Over()) return;
  overSaid_ = true;
  poll_.stop();
  // The line's end: what still waits in the spool for this history is said here, once.
  recorder_->Flush();
  if (onOver_) onOver_();
}

void ProductionLine::Poll() {
  if (bySlot_)
    PollPaths();
  else if (!watch_)
    PollFinder();
  CheckOverdue();
  CheckOver();
}

// A board that stays in its socket long after it ended is worth a word: the operator may have
// forgotten it, or a new board was taken for it.
void ProductionLine::CheckOverdue() {
  const auto now = std::chrono::steady_clock::now();
  for (auto& [name, slot] : slots_) {
    if (slot->state != SlotState::RemoveBoard || slot->overdue || now - slot->endedAt < options_.overdueAfter)
      continue;
    slot->overdue = true;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - slot->endedAt).count();
    output_.Warning(
        fwm::EscapeField(name) + ": its board ended " + std::to_string(seconds) +
        " s ago and has not gone; take it out (a new board put in its place unseen is not flashed)");
    output_.SlotChanged(slot->Status(), false);
  }
}

// The board once in this slot has gone: the slot waits for the next.
void ProductionLine::SlotGone(Slot& slot) {
  slot.state = SlotState::Waiting;
  slot.overdue = false;
  slot.holder.clear();
  slot.identity.clear();
  slot.went = false;
  output_.SlotChanged(slot.Status(), false);
  const fwm::Clock& clock = seams_.clock ? *seams_.clock : systemClock_;
  output_.LogLine(slot.name, fwm::LogStamp(clock.Now()), "The board has gone: the slot waits for the next");
}

// Another slot's path leads to the same board, which that slot serves or served: two pumps
// on one port would mix their strings.
bool ProductionLine::SameBoardServed(const Slot& slot, const std::string& identity) const {
  for (const auto& [name, other] : slots_)
    if (other.get() != &slot && other->state != SlotState::Waiting && other->identity == identity)
      return true;
  return false;
}

// A slot's board is there while its path leads to a terminal device; a board put in after
// the last one went (a node made anew, or a path seen to go) is another board even under the
// old name.
void ProductionLine::PollPaths() {
  // What the watch holds is taken before the paths are looked at: a board that went before
  // this look is known to have gone, though the node there now looks like its own.
  if (watch_) NoteSlotChanges(watch_->Watch().Take());
  for (auto& [name, slot] : slots_) {
    const NodeKind kind = KindOf(name);
    const std::string identity = kind == NodeKind::Terminal ? bootmon::NodeIdentity(name) : std::string();
    slot->present = !identity.empty();
    if (kind == NodeKind::Other && !slot->notDevice)
      output_.Warning(fwm::EscapeField(name) + ": not a terminal device (" + DescribeNode(name) +
                      "); no board is flashed there");
    slot->notDevice = kind == NodeKind::Other;
    if (slot->state == SlotState::RemoveBoard || slot->state == SlotState::Held) {
      if (!slot->present || identity != slot->identity || slot->went) SlotGone(*slot);
    }
    if (slot->state != SlotState::Waiting || !slot->present || !MayStart()) continue;
    slot->identity = identity;
    slot->went = false;
    if (SameBoardServed(*slot, identity)) {
      slot->state = SlotState::RemoveBoard;
      slot->endedAt = std::chrono::steady_clock::now();
      output_.SlotChanged(slot->Status(), false);
      const fwm::Clock& clock = seams_.clock ? *seams_.clock : systemClock_;
      output_.LogLine(name, fwm::LogStamp(clock.Now()), "The same board as another slot's: served there");
      continue;
    }
    StartBoard(*slot);
  }
}

// Every board the finder reports is a slot of its own while it is there; a board with
// another identity on a port is a new board, though the name is the old one's.
void ProductionLine::PollFinder() {
  std::vector<bootmon::FoundBoard> found = finder_->FindBoards();
  std::map<std::string, bootmon::FoundBoard> byPort;
  {
    std::vector<std::string> ports;
    ports.reserve(found.size());
    for (const bootmon::FoundBoard& b : found) ports.push_back(b.port);
    const std::vector<std::string> distinct = DistinctBoards(ports);
    const std::set<std::string> keep(distinct.begin(), distinct.end());
    for (bootmon::FoundBoard& b : found)
      if (keep.count(b.port)) byPort.emplace(b.port, std::move(b));
  }
  for (auto it = slots_.begin(); it != slots_.end();) {
    Slot& slot = *it->second;
    const auto board = byPort.find(it->first);
    const bool there = board != byPort.end() && board->second.identity == slot.identity;
    if (slot.state == SlotState::Flashing) {
      if (!there) slot.present = false;
      ++it;
    } else if (!there) {
      output_.SlotChanged(slot.Status(), true);
      it = slots_.erase(it);  // gone: a board that comes (back) there is a new board
    } else {
      ++it;
    }
  }
  for (auto& [port, board] : byPort) {
    auto [it, added] = slots_.try_emplace(port);
    if (added) {
      it->second = std::make_unique<Slot>();
      it->second->name = port;
      it->second->place = board.place;
      it->second->identity = board.identity;
      it->second->sysPath = board.sysPath;
      output_.SlotChanged(it->second->Status(), false);
    }
    Slot& slot = *it->second;
    if (slot.identity != board.identity) continue;  // a new board where one is still flashed
    slot.present = true;
    if (slot.state == SlotState::Waiting && MayStart()) StartBoard(slot);
  }
}

void ProductionLine::StartBoard(Slot& slot) {
  ++started_;
  slot.state = SlotState::Flashing;
  slot.overdue = false;
  output_.SlotChanged(slot.Status(), false);
  slot.board.reset();
  // The node behind the slot is opened, not the slot's name: a serial port's lock file is named
  // after the name, which a long link path would make too long for the lock folder, and two
  // names of one node would take two locks.
  const std::string port = bySlot_ ? ResolvedPath(slot.name) : slot.name;
  slot.board = std::make_unique<BoardRun>(
      port, std::make_unique<OutputSink>(output_, slot.name), seams_.clock ? *seams_.clock : systemClock_,
      *finder_, PumpSettings{settings_.pace, settings_.verify, seams_.pumpIntervalMs});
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
  } catch (const std::exception& e) {
    if (std::optional<std::string> holder = HolderOf(port)) {
      Hold(slot, *holder);
      return;
    }
    b.Log().PrintLog(e.what());
    EndBoard(slot, false, bootmon::FailCause::Other, fwm::MessageLine(e.what()));
    return;
  }
  try {
    b.Flash(fwm::ImageBuffer(image_.Bytes()), 1);
  } catch (const std::exception& e) {
    b.Log().PrintLog(e.what());
    EndBoard(slot, false, bootmon::FailCause::Other, fwm::MessageLine(e.what()));
  }
}

// Another program has the board's port open: this is no flash attempt, so no record and no
// failure; the board is left to that program until it goes (flashing it once the port is free
// would flash it a second time).
void ProductionLine::Hold(Slot& slot, const std::string& holder) {
  --started_;
  slot.board->Stop();
  slot.state = SlotState::Held;
  slot.holder = holder;
  slot.endedAt = std::chrono::steady_clock::now();
  BoardEnd result;
  result.slot = slot.name;
  result.port = slot.name;
  result.cause = bootmon::FailCause::NoBoard;
  result.reason = slot.name + ": held by " + holder + "; not flashed here, waiting for the board to go";
  slot.board->Log().PrintLog(result.reason);
  output_.SlotChanged(slot.Status(), false);
  output_.BoardEnded(result);
  CheckOver();
}

void ProductionLine::EndBoard(Slot& slot, bool ok, bootmon::FailCause cause, const std::string& reason) {
  if (slot.state != SlotState::Flashing) return;
  slot.state = SlotState::RemoveBoard;
  slot.endedAt = std::chrono::steady_clock::now();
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
  finder_->Released(b.Port());
  slot.last = result;
  output_.SlotChanged(slot.Status(), false);
  // A slot path that went while the board ran is armed again at the next look; a board the
  // finder no longer lists is forgotten once this signal is over (the slot owns the pump).
  if (!bySlot_ && !slot.present) QTimer::singleShot(0, &poll_, [this] { ForgetGone(); });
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
