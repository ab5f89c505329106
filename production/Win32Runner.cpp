#include "Win32Runner.hpp"

#include <windows.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <thread>
#include <utility>

#include "ExitStatus.hpp"
#include "WorkerLines.hpp"
#include "velkor/Worker.hpp"

namespace velkor::production {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A worker stopped on the way out after an error gets this long to send its
// abort request and remove its lock before it is ended.
constexpr auto kStopGrace = 3s;
// An anonymous pipe cannot be waited on: a wait looks at every worker's
// pipes this often.
constexpr auto kPollSlice = 10ms;
// The exit status of a worker ended by Terminate, as a signal would leave it.
constexpr unsigned kTerminated = kInterrupted + SIGTERM;

std::string SystemError(const char* call) {
  return std::string(call) + ": error " + std::to_string(::GetLastError());
}

// A handle closed when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  ~Handle() { Reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE Get() const { return h_; }
  void Reset(HANDLE h = nullptr) {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// A worker's standard error: an anonymous pipe whose write end the worker
// inherits, read here as far as it holds data.
class ErrorPipe {
 public:
  ErrorPipe() {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!::CreatePipe(&read, &write, nullptr, 0))
      throw std::runtime_error(SystemError("CreatePipe"));
    read_.Reset(read);
    write_.Reset(write);
  }
  HANDLE WriteEnd() const { return write_.Get(); }
  // Once the worker has its own copy: the pipe then ends with the worker.
  void CloseWriteEnd() { write_.Reset(); }
  bool Open() const { return read_.Get() != nullptr; }
  // Appends what the pipe holds to `buffer`; true when something came or
  // the pipe has just ended.
  bool Drain(std::string& buffer) {
    if (!Open()) return false;
    DWORD available = 0;
    if (!::PeekNamedPipe(read_.Get(), nullptr, 0, nullptr, &available, nullptr)) {
      read_.Reset();
      return true;
    }
    bool got = false;
    while (available > 0) {
      char chunk[4096];
      DWORD n = 0;
      if (!::ReadFile(read_.Get(), chunk, std::min<DWORD>(available, sizeof chunk), &n, nullptr) ||
          n == 0) {
        read_.Reset();
        return true;
      }
      buffer.append(chunk, n);
      available -= n;
      got = true;
    }
    return got;
  }

 private:
  Handle read_;
  Handle write_;
};

// Takes the complete lines off the front of `buffer`, without their line
// ends; at the end of the data (`all`) a last line without one too.
std::vector<std::string> TakeLines(std::string& buffer, bool all) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = buffer.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  buffer.erase(0, start);
  if (all && !buffer.empty()) lines.push_back(std::exchange(buffer, std::string()));
  return lines;
}

std::string Utf8(const wchar_t* wide, int length) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, length, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

std::string SelfExecutable() {
  for (DWORD room = MAX_PATH;; room *= 2) {
    std::wstring path(room, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), room);
    if (n == 0) throw std::runtime_error(SystemError("GetModuleFileNameW"));
    if (n < room) return Utf8(path.data(), static_cast<int>(n));
  }
}

class Win32Runners::Runner : public UnitRunner {
 public:
  Runner(Win32Runners& owner, std::string port) : owner_(owner), port_(std::move(port)) {
    owner_.runners_.push_back(this);
  }
  // Only on the way out after an error: the stop request first, so that the
  // worker sends its abort request and removes its lock; ended if it
  // lingers.
  ~Runner() override {
    if (worker_ && !worker_->Wait(0ms)) {
      worker_->Interrupt();
      if (!worker_->Wait(kStopGrace)) {
        Terminate();
        worker_->Wait(kStopGrace);
      }
    }
    auto& all = owner_.runners_;
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
  }

  void StartUpdate() override { Start(true); }
  void StartProbe() override { Start(false); }

  std::optional<UnitEnd> Collect(UnitEvents& events) override {
    if (!worker_) return std::nullopt;
    Pump();
    auto lines = std::exchange(lines_, {});
    auto texts = TakeLines(err_, !errors_->Open());
    if (update_) {
      for (const auto& line : lines) ReadWorkerLine(line, events, result_);
      for (const auto& text : texts) events.OnText(text);
    }
    if (!outEnded_ || errors_->Open()) return std::nullopt;
    const auto code = worker_->Wait(0ms);
    if (!code) return std::nullopt;
    worker_.reset();
    errors_.reset();
    return UnitEnd{static_cast<int>(*code), std::exchange(result_, std::nullopt), std::nullopt};
  }

  // Every stop is passed on as Ctrl-C, as SIGTERM is on POSIX: a worker
  // ended from outside could not send its abort request.
  void Stop(StopKind) override {
    if (worker_) worker_->Interrupt();
  }

  // Reads what the worker has sent so far; true when something came or an
  // output of it has ended.
  bool Pump() {
    if (!worker_) return false;
    bool moved = false;
    std::string line;
    while (!outEnded_) {
      const auto read = worker_->ReadLine(line, 0ms);
      if (read == win32::Worker::Read::Timeout) break;
      moved = true;
      if (read == win32::Worker::Read::End) {
        outEnded_ = true;
      } else {
        lines_.push_back(std::move(line));
      }
    }
    return errors_->Drain(err_) || moved;
  }

 private:
  void Start(bool update) {
    update_ = update;
    lines_.clear();
    err_.clear();
    result_.reset();
    outEnded_ = false;
    auto errors = std::make_unique<ErrorPipe>();
    OsError error;
    auto worker = win32::Worker::Start(*owner_.job_, owner_.command_(port_, update), error,
                                       errors->WriteEnd());
    errors->CloseWriteEnd();
    if (!worker) throw std::runtime_error(error.text);
    worker_ = std::move(worker);
    errors_ = std::move(errors);
  }

  // The worker alone: the others in the job go on. Its process handle,
  // held by worker_, keeps its id from passing to another process.
  void Terminate() {
    const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, worker_->Pid());
    if (process == nullptr) return;
    ::TerminateProcess(process, kTerminated);
    ::CloseHandle(process);
  }

  Win32Runners& owner_;
  std::string port_;
  std::unique_ptr<win32::Worker> worker_;
  std::unique_ptr<ErrorPipe> errors_;
  bool update_ = false;
  bool outEnded_ = false;
  std::vector<std::string> lines_;
  std::string err_;
  std::optional<Result> result_;
};

Win32Runners::Win32Runners(WorkerCommand command) : command_(std::move(command)) {
  OsError error;
  job_ = win32::WorkerJob::Create(error);
  if (!job_) throw std::runtime_error(error.text);
}

Win32Runners::~Win32Runners() = default;

std::unique_ptr<UnitRunner> Win32Runners::Make(const std::string& port) {
  return std::make_unique<Runner>(*this, port);
}

void Win32Runners::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    bool moved = false;
    for (Runner* r : runners_) moved = r->Pump() || moved;
    const auto now = Clock::now();
    if (moved || now >= deadline) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(kPollSlice, deadline - now));
  }
}

std::vector<unsigned long> Win32Runners::ProcessIds() const { return job_->ProcessIds(); }

}  // namespace velkor::production
