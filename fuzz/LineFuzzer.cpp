// Fuzz target: a controller whose replies, and when they arrive, the input
// decides, against discovery, MC Version and Update on the simulated line
// with its virtual clock.
//
// Input: a setup of nine bytes (command and port, controller code, model
// flags, version, start reply, turnaround, the file, when the operator
// cancels, when the cable is pulled), then one step of the reply script per
// reply: the controller model answers every host message, and each step
// keeps, drops, replaces, extends, delays, splits or corrupts that answer.
// When the script runs out the controller falls silent, so the length of an
// input bounds the work it costs.
#include <array>
#include <map>
#include <string>

#include "Checks.hpp"
#include "Input.hpp"
#include "velkor/ControllerModel.hpp"
#include "velkor/SimLine.hpp"

namespace {

using namespace velkor;

// The firmware file for a code's controller, made once per code.
const fuzz::WatchedFile& FileFor(int code) {
  static std::map<int, fuzz::WatchedFile> files;
  const auto it = files.find(code);
  if (it != files.end()) return it->second;
  std::vector<std::uint8_t> image = sim::MakeSampleImage(code);
  if (image.empty()) image.assign(16, static_cast<std::uint8_t>(code));
  const auto path = fuzz::ScratchFolder() / ("line-" + std::to_string(code) + ".vkr");
  return files.try_emplace(code, path, std::move(image)).first->second;
}

// One step of the script per reply; see the header comment.
void Reshape(fuzz::Input& in, int& keep, std::vector<sim::ReplyPart>& parts) {
  if (keep > 0) {
    --keep;
    return;
  }
  if (in.Left() == 0) {
    parts.clear();
    return;
  }
  const auto op = in.Byte();
  const int arg = op >> 3;  // 0 to 31
  switch (op & 7) {
    case 0:  // as the model made it
      break;
    case 1:  // silence
      parts.clear();
      break;
    case 2:  // other bytes instead
      parts = {{in.Bytes(static_cast<std::size_t>(arg)), 0}};
      break;
    case 3:  // more bytes after it
      if (parts.empty()) parts.push_back({});
      parts.back().bytes += in.Bytes(static_cast<std::size_t>(arg));
      break;
    case 4:  // later, up to about 5.8 s: past every reply time-out
      if (!parts.empty()) parts.front().delayUs += std::int64_t{arg} * arg * 6000;
      break;
    case 5: {  // the bytes from a position on follow after a pause
      if (parts.empty()) break;
      const std::size_t at = in.Byte() % (parts.front().bytes.size() + 1);
      sim::ReplyPart tail{parts.front().bytes.substr(at), std::int64_t{arg} * 10'000};
      parts.front().bytes.resize(at);
      parts.insert(parts.begin() + 1, std::move(tail));
      break;
    }
    case 6: {  // one byte changed
      if (parts.empty() || parts.front().bytes.empty()) break;
      std::string& first = parts.front().bytes;
      const std::size_t at = in.Byte() % first.size();
      first[at] = static_cast<char>(first[at] ^ (in.Byte() | 1));
      break;
    }
    default:  // this and the next `arg` replies as the model made them
      keep = arg;
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const fuzz::FreshLine line;

  const auto setup = in.Byte();
  const fuzz::Command command = setup & 1 ? fuzz::Command::Version : fuzz::Command::Update;
  const bool autoDetect = setup & 2;
  const int com = 1 + (setup >> 2) % 8;  // COM1 to COM8
  sim::ModelConfig config;
  config.controllerCode = in.Byte();
  const auto flags = in.Byte();
  config.application = flags & 1;
  config.echo = flags & 2;
  config.wirePaced = flags & 4;
  config.answerWakeUp = !(flags & 8);
  config.garbageAtOtherRates = flags & 16;
  config.rates.clear();
  for (int bit = 0; bit < 3; ++bit) {
    // No rate at all is a controller that hears nothing.
    if (!(flags & (0x20 << bit))) config.rates.push_back(std::array{115200u, 38400u, 9600u}[bit]);
  }
  const auto version = in.Byte();
  config.major = version >> 4;
  config.minor = version & 0x0F;
  config.startReply = (in.Byte() & 1) ? '=' : '+';
  config.replyDelayUs = in.Byte() * 50;
  const auto fileChoice = in.Byte();
  const auto cancelAt = in.Byte();
  const auto unplugAt = in.Byte();

  int keep = 0;
  config.script = [&in, &keep](const std::string&, std::vector<sim::ReplyPart>& parts) {
    Reshape(in, keep, parts);
  };
  sim::ControllerModel model(config);
  sim::AttachController(com, model);
  // A port below it that opens but never answers, for the scan to pass.
  if (com > 1) sim::AttachSilentPort(com - 1);

  // Mostly the controller's own file; now and then another code's.
  const fuzz::WatchedFile& file = FileFor(fileChoice < 0xC0 ? config.controllerCode : fileChoice);

  fuzz::Loader l;
  fuzz::Surface& surface = l.surface;
  surface.fileName = file.Path().string();
  surface.autoDetect = autoDetect;
  surface.portText = "COM" + std::to_string(com);
  surface.marks = {cancelAt, unplugAt};
  surface.onEvents = [&] {
    if (surface.eventsProcessed == cancelAt) surface.cancel = true;
    if (surface.eventsProcessed == unplugAt) sim::Unplug(com);
  };
  const bool raised = fuzz::Run(l, command);
  fuzz::ExpectEnded(l, raised);
  file.ExpectUnchanged();
  return 0;
}
