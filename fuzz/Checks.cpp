#include "Checks.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "velkor/Errors.hpp"
#include "velkor/Outcome.hpp"
#include "velkor/SimLine.hpp"
#include "velkor/platform.hpp"

namespace velkor::fuzz {
namespace {

namespace fs = std::filesystem;

// The controls a command disables and enables again.
constexpr Control kCommandControls[] = {Control::btPGMLoad, Control::btVersion,
                                        Control::btSelectPGMFile, Control::ePGMFileName};

bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "N%" or "N% of MCU m", N from 0 to 100 and m 1 or 2.
bool IsProgress(std::string_view s) {
  const auto pct = s.find('%');
  if (pct == std::string_view::npos || !Digits(s.substr(0, pct)) || pct > 3) return false;
  if (std::stoi(std::string(s.substr(0, pct))) > 100) return false;
  const std::string_view rest = s.substr(pct + 1);
  return rest.empty() || rest == " of MCU 1" || rest == " of MCU 2";
}

// "major.minor." and two characters of the reply as the operator sees them.
bool IsVersion(std::string_view s) {
  const auto dot1 = s.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : s.find('.', dot1 + 1);
  return dot2 != std::string_view::npos && Digits(s.substr(0, dot1)) &&
         Digits(s.substr(dot1 + 1, dot2 - dot1 - 1));
}

bool IsStatusText(std::string_view s, Command command) {
  if (s.empty() || s == msg::Connecting) return true;
  if (command == Command::Version) return s == msg::BootloaderVersion || IsVersion(s);
  return s == msg::UpdateComplete || s == msg::ChecksumError || IsProgress(s);
}

bool Belongs(Outcome o, Command command) {
  switch (o) {
    case Outcome::NoController:
    case Outcome::ConversionError:
    case Outcome::Cancelled:
    case Outcome::Error:
      return true;
    case Outcome::VersionShown:
    case Outcome::BootloaderAnswered:
    case Outcome::NoVersionReply:
      return command == Command::Version;
    case Outcome::Updated:
    case Outcome::FileOpenError:
    case Outcome::NotValidFile:
    case Outcome::WrongFile:
    case Outcome::NotSigned:
    case Outcome::NotUpgradeable:
    case Outcome::NotSupported:
    case Outcome::TransferFailedChecksum:
    case Outcome::TransferFailedNoBlockReply:
    case Outcome::TransferFailedNoReplyEnd:
    case Outcome::TransferFailedNulNotRepaired:
    case Outcome::TransferFailedNoProgramReply:
    case Outcome::TransferFailed:
    case Outcome::ReadBeyondEnd:
      return command == Command::Update;
    case Outcome::None:
    case Outcome::ControllerFound:
      return false;
  }
  return false;
}

// The outcomes that an error leaving the command records.
bool Raises(Outcome o) {
  return o == Outcome::ConversionError || o == Outcome::ReadBeyondEnd || o == Outcome::Cancelled ||
         o == Outcome::Error;
}

class Scratch {
 public:
  Scratch() {
    // In memory where the system has it: each input writes its file anew.
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? "/dev/shm" : fs::temp_directory_path();
    path_ = base / ("velkor-fuzz-" + std::to_string(getpid()));
    fs::create_directories(path_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// What went over each line and when. RTS and DTR are left out: the loader
// sets RTS at every poll, and the window's idle decides how often it polls.
unsigned long long LineDigest() {
  Digest d;
  for (const PortInfo& port : os::ListPorts()) {
    for (const sim::WireEvent& e : sim::Events(port.comNumber)) {
      using Kind = sim::WireEvent::Kind;
      if (e.kind == Kind::Rts || e.kind == Kind::Dtr) continue;
      d.Value(port.comNumber);
      d.Value(e.kind);
      d.Value(e.atUs);
      d.Value(e.baud);
      d.Add(e.bytes);
    }
  }
  return d.Get();
}

// VELKOR_FUZZ_TRACE=1: each input's outcome, texts, line and end time.
bool Trace() {
  static const bool trace = std::getenv("VELKOR_FUZZ_TRACE") != nullptr;
  return trace;
}

// VELKOR_FUZZ_WINDOW_IDLE=1: idle as a window does, to compare the two.
bool WindowIdle() {
  static const bool window = std::getenv("VELKOR_FUZZ_WINDOW_IDLE") != nullptr;
  return window;
}

}  // namespace

void Surface::SetStatusText(std::string_view text) {
  Expect(IsStatusText(text, command), "an unknown status text: " + std::string(text));
  status = text;
  ++textsShown;
  if (Trace()) textsDigest.Add(text);
}

std::uint32_t Surface::IdleLimitMs() const {
  return WindowIdle() ? RecordingSurface::IdleLimitMs() : std::numeric_limits<std::uint32_t>::max();
}

void Surface::IdleUntilInput(THandle port, std::int32_t queued, std::int32_t awaited,
                             std::uint32_t maxMs) {
  if (WindowIdle()) {
    RecordingSurface::IdleUntilInput(port, queued, awaited, maxMs);
    return;
  }
  std::uint32_t steps = maxMs;
  for (const int mark : marks) {
    if (mark > eventsProcessed)
      steps = std::min(steps, static_cast<std::uint32_t>(mark - eventsProcessed));
  }
  const std::int64_t from = sim::NowUs();
  os::WaitForInput(port, queued, awaited, steps);
  // Every millisecond begun was a poll of its own; the last is the next one.
  const std::int64_t begun = (sim::NowUs() - from + 999) / 1000;
  eventsProcessed += static_cast<int>(std::max<std::int64_t>(begun - 1, 0));
}

Loader::Loader() {
  port.BaudRate = 9600;
  for (Control c : kCommandControls) surface.enabled[c] = true;
}

void Fail(std::string_view what) {
  std::fprintf(stderr, "velkor fuzz: invariant broken: %.*s\n", static_cast<int>(what.size()),
               what.data());
  std::abort();
}

bool Run(Loader& l, Command command) {
  l.surface.command = command;
  try {
    command == Command::Update ? l.loader.btPGMLoadClick() : l.loader.btVersionClick();
  } catch (const LoaderError&) {
    return true;
  }
  return false;
}

void ExpectEnded(const Loader& l, bool raised) {
  const TfUpdate& loader = l.loader;
  const Surface& surface = l.surface;
  const Command command = surface.command;
  const Outcome o = loader.LastOutcome();
  const OutcomeInfo& info = Describe(o);
  if (Trace()) {
    std::fprintf(
        stderr,
        "velkor fuzz: %s, status \"%s\", %zu texts %016llx, line %016llx, ended at %lld us\n",
        std::string(info.name).c_str(), surface.status.c_str(), surface.textsShown,
        surface.textsDigest.Get(), LineDigest(), static_cast<long long>(sim::NowUs()));
  }
  Expect(Belongs(o, command),
         "an outcome that does not belong to the command: " + std::string(info.name));
  Expect(raised == Raises(o), "an error left the command without its outcome, or the other way: " +
                                  std::string(info.name));
  Expect(!loader.CommandRunning(), "the command still counts as running");
  Expect(sim::OpenHandles() == 0, "a port is left open");

  // The operator is told once, with the outcome's own text; an error that
  // leaves the command is shown by the top-level handler, not here.
  const bool boxExpected = !info.success && !info.text.empty() && !raised;
  Expect(surface.errorBoxes.size() == (boxExpected ? 1u : 0u),
         "error boxes that do not match the outcome " + std::string(info.name));
  if (boxExpected) {
    Expect(surface.errorBoxes.front() == info.text, "the error box is not the outcome's text");
  }
  if (o == Outcome::Updated) {
    Expect(surface.status == msg::UpdateComplete, "updated without the complete text");
  }
  if (o == Outcome::BootloaderAnswered) {
    Expect(surface.status == msg::BootloaderVersion, "a bootloader answered without its text");
  }
  if (o == Outcome::VersionShown) {
    Expect(IsVersion(surface.status), "a version shown without a version text");
  }
  for (Control c : kCommandControls) {
    // Update stays disabled without a file name, as when the window starts.
    if (c == Control::btPGMLoad && surface.fileName.empty()) continue;
    Expect(surface.Enabled(c), std::string("a control left disabled: ") + testing::ControlName(c));
  }
}

WatchedFile::WatchedFile(fs::path path, std::vector<std::uint8_t> bytes) : path_(std::move(path)) {
  // A file of this process's own, open and mapped, so that reading it back
  // costs no call. Where the folder is on a disk, a file cut to nothing and
  // written again may go out to it at its close.
  ::unlink(path_.c_str());
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  Expect(fd_ >= 0, "cannot create the firmware file");
  Rewrite(std::move(bytes));
}

void WatchedFile::Rewrite(std::vector<std::uint8_t> bytes) {
  const std::size_t before = bytes_.size();
  bytes_ = std::move(bytes);
  const auto size = static_cast<off_t>(bytes_.size());
  Expect(::pwrite(fd_, bytes_.data(), bytes_.size(), 0) == size &&
             (bytes_.size() == before || ::ftruncate(fd_, size) == 0),
         "cannot write the firmware file");
  Expect(::fstat(fd_, &written_) == 0, "cannot read the firmware file's times");
  if (bytes_.size() > mappedBytes_) {
    if (mapped_ != nullptr) ::munmap(mapped_, mappedBytes_);
    // Room for the larger files to come; only the bytes below the file's
    // end are ever read.
    mappedBytes_ = std::max<std::size_t>(bytes_.size(), 1 << 20);
    mapped_ = ::mmap(nullptr, mappedBytes_, PROT_READ, MAP_SHARED, fd_, 0);
    Expect(mapped_ != MAP_FAILED, "cannot map the firmware file");
  }
}

WatchedFile::~WatchedFile() {
  if (mapped_ != nullptr) ::munmap(mapped_, mappedBytes_);
  ::close(fd_);
}

void WatchedFile::ExpectUnchanged() const {
  struct stat now {};
  Expect(::stat(path_.c_str(), &now) == 0, "the firmware file is gone");
  Expect(now.st_dev == written_.st_dev && now.st_ino == written_.st_ino,
         "the firmware file was replaced");
  // The size first: the map is read only below the file's end.
  Expect(now.st_size == static_cast<off_t>(bytes_.size()) &&
             std::equal(bytes_.begin(), bytes_.end(), static_cast<const std::uint8_t*>(mapped_)),
         "the firmware file's contents changed");
  Expect(now.st_mtim.tv_sec == written_.st_mtim.tv_sec &&
             now.st_mtim.tv_nsec == written_.st_mtim.tv_nsec,
         "the firmware file was written");
}

const fs::path& ScratchFolder() {
  static const Scratch scratch;
  return scratch.Path();
}

}  // namespace velkor::fuzz
