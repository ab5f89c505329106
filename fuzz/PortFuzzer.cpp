// Fuzz target: port texts and device paths against the port identity. The
// command line's reading is checked against its rule, the window's against
// what its MC Version then opens on the simulated line: only the port the
// text names, or none.
//
// Input: the text, byte for byte.
#include <algorithm>
#include <string>

#include "Checks.hpp"
#include "velkor/ControllerModel.hpp"
#include "velkor/PortId.hpp"
#include "velkor/SimLine.hpp"

namespace {

using namespace velkor;

constexpr int kControllerCom = 7;

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

// "COMn" in any case, n from 1 to 255 as written without a leading zero, or
// any text with a "/" as it stands; nothing else.
void ExpectCommandLineReading(std::string_view text) {
  const auto port = PortFromCommandLine(text);
  if (text.find('/') != std::string_view::npos) {
    fuzz::Expect(port && port->IsPath() && port->path == text && port->number == 0,
                 "a text with a / is not that device path");
    return;
  }
  if (!port) {
    for (int n = 1; n <= 255; ++n) {
      fuzz::Expect(Lower(text) != "com" + std::to_string(n), "a COM name is refused");
    }
    return;
  }
  fuzz::Expect(!port->IsPath() && port->number >= 1 && port->number <= 255,
               "a command-line COM number out of range");
  fuzz::Expect(Lower(text) == "com" + std::to_string(port->number),
               "a command-line text read as another port");
  fuzz::Expect(port->Name() == "COM" + std::to_string(port->number), "a COM port's name");
  fuzz::Expect(PortFromCommandLine(port->Name()) == port, "a COM name does not read back");
}

// The window's box: a path, or a number its name reads back as.
void ExpectWindowReading(std::string_view text, const std::optional<PortId>& port) {
  if (text.starts_with('/')) {
    fuzz::Expect(port && port->path == text && port->number == 0,
                 "a box text with a leading / is not that device path");
    return;
  }
  if (!port) return;
  fuzz::Expect(!port->IsPath(), "a box text without a leading / read as a path");
  fuzz::Expect(PortFromWindowText(port->Name()) == port, "a box port's name does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ExpectCommandLineReading(text);
  const std::optional<PortId> port = PortFromWindowText(text);
  ExpectWindowReading(text, port);

  // MC Version with the text in the port box and auto-detect off.
  const fuzz::FreshLine line;
  sim::ControllerModel model(sim::ModelConfig{});
  sim::AttachController(kControllerCom, model);
  sim::AttachSilentPort(kControllerCom + 1);
  fuzz::Loader l;
  l.surface.autoDetect = false;
  l.surface.portText = text;
  const bool raised = fuzz::Run(l, fuzz::Command::Version);
  fuzz::ExpectEnded(l, raised);

  for (const PortId& tried : sim::OpenAttempts()) {
    fuzz::Expect(port && tried == *port, "opened a port the text does not name");
  }
  const bool found = port && !port->IsPath() && port->number == kControllerCom;
  fuzz::Expect(found == (l.loader.LastOutcome() == Outcome::BootloaderAnswered),
               "the controller found on a port the text does not name, or missed on its own");
  return 0;
}
