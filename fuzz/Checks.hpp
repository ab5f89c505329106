// What every fuzz target checks after each input: the command ended in one
// of its outcomes with the texts that belong to it, the controls are enabled
// again, no port is left open, and the firmware file is as it was.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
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

// FNV-1a: a sequence of texts or line events as one number, for the trace.
class Digest {
 public:
  void Add(std::string_view bytes) {
    Value(bytes.size());
    for (const char c : bytes) Mix(static_cast<std::uint8_t>(c));
  }
  template <typename T>
  void Value(T v) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v);
    for (std::size_t i = 0; i < sizeof v; ++i) Mix(bytes[i]);
  }
  unsigned long long Get() const { return hash_; }

 private:
  void Mix(std::uint8_t b) { hash_ = (hash_ ^ b) * 0x100000001B3ull; }
  unsigned long long hash_ = 0xCBF29CE484222325ull;
};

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
//
// Each status text is checked as it is shown, against the texts `command`
// may show, and counted rather than kept: a transfer shows hundreds.
class Surface : public testing::RecordingSurface {
 public:
  std::vector<int> marks;
  Command command = Command::Update;
  std::size_t textsShown = 0;
  Digest textsDigest;  // of every text in order, when tracing
  void SetStatusText(std::string_view text) override;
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
bool Run(Loader& l, Command command);

// The outcome, the texts shown, the controls and the port after a command.
void ExpectEnded(const Loader& l, bool raised);

// A file's bytes and time of last change, to see that nothing wrote it.
class WatchedFile {
 public:
  WatchedFile(std::filesystem::path path, std::vector<std::uint8_t> bytes);
  ~WatchedFile();
  // The same file with other contents: an input each, without a file made
  // and removed for every one.
  void Rewrite(std::vector<std::uint8_t> bytes);
  WatchedFile(const WatchedFile&) = delete;
  WatchedFile& operator=(const WatchedFile&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
  void ExpectUnchanged() const;

 private:
  std::filesystem::path path_;
  std::vector<std::uint8_t> bytes_;
  int fd_ = -1;
  void* mapped_ = nullptr;
  std::size_t mappedBytes_ = 0;
  struct stat written_ {};
};

// A folder of this process's own, removed when the process ends.
const std::filesystem::path& ScratchFolder();

}  // namespace velkor::fuzz
