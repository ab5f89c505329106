// What a reply wait costs inside the Qt window: the five-second wait that
// nothing answers, with the window waiting on the port and its events
// together (as velkor-loader-gui does), and with 1 ms idles for comparison.
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM names another.
#include <QApplication>
#include <cstdlib>

#include "Cases.hpp"
#include "UpdateWindow.hpp"
#include "velkor/PortDescriptor.hpp"
#include "velkor/testing/LinkedPorts.hpp"
#include "velkor/testing/Pty.hpp"

namespace velkor {
namespace {

using bench::Case;
using bench::Cost;

Cost UnansweredWaitInTheWindow(bool portAndEvents) {
  testing::Pty pty;
  qt::UpdateWindow window;
  if (portAndEvents) window.SetPortDescriptors(&posix::PortDescriptor);
  window.show();
  QCoreApplication::processEvents();
  SerialPort.SelectPort(pty.SlaveId());
  SerialPort.BaudRate = 9600;
  if (!SerialPort.Open()) std::abort();
  const Cost cost = bench::Measure([&] { window.Loader().WaitResponse(8, 5.0f); });
  SerialPort.Close();
  return cost;
}

bool FiveSecondsUnder(const Cost& c, double cpu) {
  return c.wallSeconds >= 5.0 && c.wallSeconds < 5.1 && c.cpuSeconds <= cpu;
}

const Case kCases[] = {
    {"unanswered 5.0 s wait, Qt window", [] { return UnansweredWaitInTheWindow(true); },
     "5.0 s wall, at most 0.1 s CPU", [](const Cost& c) { return FiveSecondsUnder(c, 0.1); }},
    {"reference: the same, 1 ms idles", [] { return UnansweredWaitInTheWindow(false); },
     "none, the window's former idles", nullptr},
};

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  velkor::testing::LinkedPorts isolated;
  return velkor::bench::RunCases(argc, argv, velkor::kCases);
}
