#include "app/line/board_run.h"

#include <QObject>

#include "app/line/same_board.h"
#include "bootmon/qt/pump.h"
#include "bootmon/qt/qt_boot_port.h"

namespace app {

namespace {

// The serial port, told by the backend what the board has taken in when it knows better than
// the port's driver. A slot names its board by a link; the finder knows the node behind it.
std::unique_ptr<bootmon::BootPort> SerialPort(bootmon::BoardFinder& finder) {
  auto serial = std::make_unique<bootmon::QtBootPort>();
  serial->SetTakenInCount([&finder](const std::string& p) { return finder.BytesTakenIn(ResolvedPath(p)); });
  return serial;
}

}  // namespace

BoardRun::BoardRun(std::string port, std::unique_ptr<fwm::LogSink> sink, const fwm::Clock& clock,
                   bootmon::BoardFinder& finder, const PumpSettings& settings,
                   std::unique_ptr<bootmon::BootPort> serial)
    : port_(std::move(port)),
      sink_(std::move(sink)),
      log_(*sink_, clock),
      serial_(serial ? std::move(serial) : SerialPort(finder)),
      pump_(std::make_unique<bootmon::Pump>(*serial_, log_)) {
  // A board's run is its own job: its seconds count from when the board was found, its port's
  // opening included, as a flash subcommand's count from the job's start.
  clock_.start();
  if (settings.intervalMs > 0) pump_->SetInterval(settings.intervalMs);
  pump_->SetPace(settings.pace);
  pump_->SetVerify(settings.verify);
  QObject::connect(pump_.get(), &bootmon::Pump::finished, pump_.get(), [this](bool ok) {
    if (onFinished_) onFinished_(ok);
  });
  QObject::connect(pump_.get(), &bootmon::Pump::progressChanged, pump_.get(),
                   [this](int position, int maximum) {
                     if (onProgress_) onProgress_(position, maximum);
                   });
}

// The pump unhooks itself from its port before the port goes.
BoardRun::~BoardRun() {
  pump_.reset();
  serial_.reset();
}

void BoardRun::Open() {
  serial_->SetDevice(port_);
  serial_->Open();
}

void BoardRun::Flash(fwm::ImageBuffer image, int32_t securityBit) {
  pump_->ProgramFlash(std::move(image), securityBit);
}

void BoardRun::Stop() {
  QObject::disconnect(pump_.get(), nullptr, nullptr, nullptr);
  onFinished_ = nullptr;
  onProgress_ = nullptr;
  serial_->Close();
}

double BoardRun::Seconds() const {
  return clock_.isValid() ? double(clock_.elapsed()) / 1000.0 : 0.0;
}

BoardEnd BoardRun::End() const {
  BoardEnd end;
  end.port = port_;
  end.uid = pump_->BoardId();
  end.done = pump_->LastFailure().empty() && pump_->LastCause() == bootmon::FailCause::None;
  end.cause = end.done ? bootmon::FailCause::None : pump_->LastCause();
  end.reason = end.done ? std::string() : pump_->LastFailure();
  end.seconds = Seconds();
  end.bytes = pump_->ImageBytes();
  return end;
}

}  // namespace app
