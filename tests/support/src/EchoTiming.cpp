/*
 * Turns two recordings of one serial conversation, the far end's log of sent bytes and the
 * loader's trace of line steps, into a list showing how long after each command's echo RTS
 * dropped. The two readers parse text lines, while StepOf builds the same steps from live events.
 * EchoDrops joins both sides by searching for each command in the far end's bytes, and DropsText
 * prints the outcome.
 */
#include "velkor/testing/EchoTiming.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <type_traits>
#include <variant>

namespace velkor::testing {

namespace {

// Hexadecimal byte tokens, as far as they go.
std::string HexBytes(std::istringstream& in, std::size_t limit) {
  // The limit is tested before the read, so a token past it stays in the stream. A token that does
  // not begin as a hex number makes std::stoi throw.
  std::string bytes;
  std::string token;
  while (bytes.size() < limit && in >> token) {
    bytes.push_back(static_cast<char>(std::stoi(token, nullptr, 16)));
  }
  return bytes;
}

}  // namespace

std::vector<SentChunk> ReadSentLog(const std::filesystem::path& file) {
  std::vector<SentChunk> chunks;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    SentChunk chunk;
    // Lines that do not start with a number are skipped, and a file that cannot be opened gives an
    // empty list.
    if (!(fields >> chunk.atUs)) continue;
    chunk.bytes = HexBytes(fields, std::string::npos);
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

std::vector<LineStep> ReadLoaderTrace(const std::filesystem::path& file) {
  std::vector<LineStep> steps;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    LineStep step;
    std::string since, kind;
    if (!(fields >> step.atUs >> since >> kind)) continue;  // a comment
    if (kind == "tx") {
      long rate = 0;
      std::size_t count = 0;
      fields >> rate >> count;
      // The count keeps whatever follows the bytes on the line from being parsed as hex. If it is
      // missing it stays 0 and the step has no bytes.
      step.bytes = HexBytes(fields, count);
    } else if (kind == "rts") {
      std::string level;
      fields >> level;
      step.kind = level == "on" ? LineStep::Kind::RtsOn : LineStep::Kind::RtsOff;
    } else if (kind == "close") {
      step.kind = LineStep::Kind::Close;
    } else {
      continue;
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

std::optional<LineStep> StepOf(const Event& event) {
  return std::visit(
      [&event](const auto& e) -> std::optional<LineStep> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, events::BytesWritten>) {
          return LineStep{event.timeUs, LineStep::Kind::Tx, e.bytes};
        } else if constexpr (std::is_same_v<E, events::RtsChanged>) {
          return LineStep{
              event.timeUs, e.raised ? LineStep::Kind::RtsOn : LineStep::Kind::RtsOff, {}};
        } else if constexpr (std::is_same_v<E, events::PortClosed>) {
          return LineStep{event.timeUs, LineStep::Kind::Close, {}};
        } else {
          return std::nullopt;
        }
      },
      event.data);
}

// The far end's chunks need not match the commands, so they are joined and every byte keeps its
// chunk's time. With "AB" at 100 and "C" at 250, the command "BC" is found at 1 and its echo is
// done at stampOf[2], 250.
std::vector<EchoDrop> EchoDrops(const std::vector<LineStep>& loader,
                                const std::vector<SentChunk>& farEnd) {
  std::string stream;
  std::vector<std::int64_t> stampOf;  // of each byte of the stream
  for (const SentChunk& chunk : farEnd) {
    stream += chunk.bytes;
    stampOf.insert(stampOf.end(), chunk.bytes.size(), chunk.atUs);
  }
  std::vector<EchoDrop> drops;
  std::size_t cursor = 0;
  bool raised = false;
  std::string command;
  const auto settle = [&](std::int64_t rtsOffUs) {
    EchoDrop drop{command, std::nullopt, rtsOffUs};
    // Searching from the cursor keeps a repeated command from matching an earlier echo. When
    // nothing is found the cursor stays, so later commands can still match.
    const std::size_t at = stream.find(command, cursor);
    if (at != std::string::npos) {
      cursor = at + command.size();
      drop.echoDoneUs = stampOf[cursor - 1];
    }
    drops.push_back(std::move(drop));
    command.clear();
  };
  for (const LineStep& step : loader) {
    switch (step.kind) {
      case LineStep::Kind::RtsOn:
        raised = true;
        break;
      case LineStep::Kind::Tx:
        if (raised) command += step.bytes;
        break;
      case LineStep::Kind::RtsOff:
        if (raised && !command.empty()) settle(step.atUs);
        raised = false;
        break;
      case LineStep::Kind::Close:
        // Commands that no wait followed (the wake-up characters) keep RTS
        // up until the port closes: no drop to judge. The far end drops
        // their echo too when the port goes.
        raised = false;
        command.clear();
        break;
    }
  }
  return drops;
}

std::string DropsText(const std::vector<EchoDrop>& drops) {
  std::string text;
  for (const EchoDrop& d : drops) {
    std::string printable;
    // Unsigned, so that a byte such as 0x80 prints as <80> and is not sign-extended.
    for (unsigned char c : d.command) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02x>", c);
      printable += c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : hex;
    }
    text += (text.empty() ? "" : "; ") + printable + ": ";
    text += d.GapUs() ? std::to_string(*d.GapUs()) + " us" : "echo not found";
  }
  return text;
}

}  // namespace velkor::testing
