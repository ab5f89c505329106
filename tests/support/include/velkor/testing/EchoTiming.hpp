// When RTS dropped on an echoing line, against when the far end completed
// each command's echo: the loader's side from its wire trace or its events,
// the far end's from velkor-sim's --sent-out log. Both carry the monotonic
// clock in microseconds, so the two lie side by side.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velkor/Events.hpp"

namespace velkor::testing {

// One write of the far end towards the loader.
struct SentChunk {
  std::int64_t atUs = 0;
  std::string bytes;
};

// What the loader did on the line that matters here.
struct LineStep {
  enum class Kind { Tx, RtsOn, RtsOff, Close };
  std::int64_t atUs = 0;
  Kind kind = Kind::Tx;
  std::string bytes;  // Tx
};

// velkor-sim --sent-out: "STAMP hh hh ..." a line.
std::vector<SentChunk> ReadSentLog(const std::filesystem::path& file);
// The tx, rts and close lines of velkor-loader --trace.
std::vector<LineStep> ReadLoaderTrace(const std::filesystem::path& file);
// The same from an observer's event; nothing for the other kinds.
std::optional<LineStep> StepOf(const Event& event);

// A command sent with RTS raised.
struct EchoDrop {
  std::string command;
  std::optional<std::int64_t> echoDoneUs;  // the far end's write with its last echo byte
  std::int64_t rtsOffUs = 0;               // the loader's next RTS drop
  std::optional<std::int64_t> GapUs() const {
    if (!echoDoneUs) return std::nullopt;
    return rtsOffUs - *echoDoneUs;
  }
};

// Every command sent with RTS raised and followed by an RTS drop, in order:
// the bytes written until RTS drops form one command, whose echo is looked
// for in the far end's stream after the echo before it.
std::vector<EchoDrop> EchoDrops(const std::vector<LineStep>& loader,
                                const std::vector<SentChunk>& farEnd);

// "I1.: 1234 us; ..." for a failure message.
std::string DropsText(const std::vector<EchoDrop>& drops);

}  // namespace velkor::testing
