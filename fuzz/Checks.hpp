// What every fuzz target checks after each input: the command ended in one
// of its outcomes with the texts that belong to it, the controls are enabled
// again, no port is left open, and the firmware file is as it was.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "RecordingSurface.hpp"
#include "velkor/SimLine.hpp"
#include "velkor/f_Update.hpp"

namespace velkor::fuzz {

// Reports a broken invariant and aborts, so that libFuzzer keeps the input.
[[noreturn]] void Fail(std::string_view what);
inline void Expect(bool ok, std::string_view what) {
  if (!ok) Fail(what);
}

enum class Command { Update, Version };

// The simulated line, empty for one input and emptied again after it, so
// that an input frees all it took (libFuzzer looks for leaks otherwise).
struct FreshLine {
  FreshLine() { sim::ResetLine(); }
  ~FreshLine() { sim::ResetLine(); }
  FreshLine(const FreshLine&) = delete;
  FreshLine& operator=(const FreshLine&) = delete;
};

// The window the targets drive. A window idles at most 1 ms between two
// polls of a reply wait; this one goes on at once to the next arrival or the
// wait's end and counts the 1 ms polls it passes over, so that an event
// number (the poll at which an input cancels or unplugs) names the moment it
// always did. It stops short of every event number in `marks`.
class Surface : public testing::RecordingSurface {
 public:
  std::vector<int> marks;
  std::uint32_t IdleLimitMs() const override;
  void IdleUntilInput(THandle port, std::int32_t queued, std::int32_t awaited,
                      std::uint32_t maxMs) override;
};

// A loader as a fresh program has it, its window's controls enabled, its
// port and profile its own.
struct Loader {
  Loader();
  Surface surface;
  TCOMPort port;
  TDeviceProfile profile;
  TfUpdate loader{surface, port, profile};
};

// Runs the command as a window's handler does. An error that leaves it for
// the top-level handler is taken here; any other exception is a fault and
// goes on to libFuzzer. Returns whether an error left the command.
bool Run(TfUpdate& loader, Command command);

// The outcome, the texts shown, the controls and the port after a command.
void ExpectEnded(const TfUpdate& loader, const testing::RecordingSurface& surface, Command command,
                 bool raised);

// A file's bytes and time of last change, to see that nothing wrote it.
class WatchedFile {
 public:
  WatchedFile(std::filesystem::path path, const std::vector<std::uint8_t>& bytes);
  const std::filesystem::path& Path() const { return path_; }
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
  void ExpectUnchanged() const;

 private:
  std::filesystem::path path_;
  std::vector<std::uint8_t> bytes_;
  std::filesystem::file_time_type written_;
};

// A folder of this process's own, removed when the process ends.
const std::filesystem::path& ScratchFolder();

}  // namespace velkor::fuzz
