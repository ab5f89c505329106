#include "velkor/Worker.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "WindowsApi.hpp"
#include "WindowsText.hpp"

namespace velkor::win32 {

namespace {

// The last error, named by the call that failed.
OsError LastError(const char* call) {
  OsError error = win32::LastError();
  error.text = std::string(call) + ": " + error.text;
  return error;
}

// The event a station sets to stop worker `pid`.
std::wstring InterruptEventName(DWORD pid) {
  return L"Local\\velkor-interrupt-" + std::to_wstring(pid);
}

// A handle closed when it goes out of scope.
struct Owned {
  HANDLE h = nullptr;
  Owned() = default;
  explicit Owned(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Owned() {
    if (h != nullptr) ::CloseHandle(h);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(Owned&& other) noexcept {
    if (h != nullptr && h != other.h) ::CloseHandle(h);
    h = other.release();
    return *this;
  }
  HANDLE release() { return std::exchange(h, nullptr); }
};

// What one process inherits is only its own pipe end: two workers started
// at once must not inherit each other's, or neither pipe would ever close.
std::mutex gStartLock;

std::atomic<unsigned> gPipeCount{0};

}  // namespace

std::string QuoteArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows: then each is doubled
    // and the quote escaped.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    out += c;
    backslashes = 0;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string CommandLineOf(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    line += QuoteArgument(arg);
  }
  return line;
}

namespace {

// The worker side of the stop request, for the life of the process.
struct InterruptListener {
  HANDLE event = nullptr;
  HANDLE wait = nullptr;
  void (*onInterrupt)() = nullptr;
  ~InterruptListener() {
    if (wait != nullptr) ::UnregisterWait(wait);
    if (event != nullptr) ::CloseHandle(event);
  }
};
InterruptListener gListener;

void CALLBACK OnInterruptEvent(void*, BOOLEAN) { gListener.onInterrupt(); }

}  // namespace

bool ListenForInterrupt(void (*onInterrupt)()) {
  if (gListener.event != nullptr) return false;
  // Created by the station before this process ran, or by this process when
  // no station started it.
  Owned event(
      ::CreateEventW(nullptr, TRUE, FALSE, InterruptEventName(::GetCurrentProcessId()).c_str()));
  if (event.h == nullptr) return false;
  gListener.onInterrupt = onInterrupt;
  if (!::RegisterWaitForSingleObject(&gListener.wait, event.h, OnInterruptEvent, nullptr, INFINITE,
                                     WT_EXECUTEONLYONCE)) {
    gListener.wait = nullptr;
    return false;
  }
  gListener.event = event.release();
  return true;
}

std::unique_ptr<WorkerJob> WorkerJob::Create(OsError& error) {
  Owned job(::CreateJobObjectW(nullptr, nullptr));
  if (job.h == nullptr) {
    error = LastError("CreateJobObjectW");
    return nullptr;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    error = LastError("SetInformationJobObject");
    return nullptr;
  }
  return std::unique_ptr<WorkerJob>(new WorkerJob(job.release()));
}

WorkerJob::~WorkerJob() { ::CloseHandle(handle_); }

std::vector<unsigned long> WorkerJob::ProcessIds() const {
  // Room for a station's workers; a larger list is asked for again.
  std::size_t room = 64;
  for (;;) {
    std::vector<unsigned char> buffer(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) +
                                      room * sizeof(ULONG_PTR));
    auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
    const bool ok = ::QueryInformationJobObject(handle_, JobObjectBasicProcessIdList, list,
                                                static_cast<DWORD>(buffer.size()), nullptr);
    if (ok && list->NumberOfProcessIdsInList == list->NumberOfAssignedProcesses) {
      return {list->ProcessIdList, list->ProcessIdList + list->NumberOfProcessIdsInList};
    }
    if (!ok && ::GetLastError() != ERROR_MORE_DATA) return {};
    room = ok ? list->NumberOfAssignedProcesses + 16 : room * 2;
  }
}

bool WorkerJob::Terminate(unsigned exitCode) { return ::TerminateJobObject(handle_, exitCode); }

struct Worker::Handles {
  // Held as long as the stop event: the worker's id, which names the event,
  // cannot pass to a new process meanwhile.
  Owned process;
  Owned pipe;
  Owned readDone;
  Owned interrupt;
  DWORD pid = 0;
  OVERLAPPED overlapped{};
  bool pending = false;
  bool closed = false;
  char chunk[4096];
  std::string buffered;

  ~Handles() {
    if (pending && ::CancelIoEx(pipe.h, &overlapped)) {
      DWORD ignored = 0;
      ::GetOverlappedResult(pipe.h, &overlapped, &ignored, TRUE);
    }
  }
  // Takes a finished read's bytes, or notes that the worker's end is
  // closed.
  void Finish() {
    pending = false;
    DWORD count = 0;
    if (::GetOverlappedResult(pipe.h, &overlapped, &count, FALSE)) {
      buffered.append(chunk, count);
    } else {
      closed = true;
    }
  }
};

std::unique_ptr<Worker> Worker::Start(WorkerJob& job, const std::vector<std::string>& args,
                                      OsError& error, void* errorsTo) {
  auto h = std::make_unique<Handles>();
  // Our end overlapped, so a read can wait with a deadline; the worker's an
  // ordinary handle it inherits as its standard output.
  const std::wstring pipeName = L"\\\\.\\pipe\\velkor-worker-" +
                                std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                std::to_wstring(gPipeCount++);
  h->pipe = Owned(::CreateNamedPipeW(
      pipeName.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024, 0, nullptr));
  if (h->pipe.h == nullptr) {
    error = LastError("CreateNamedPipeW");
    return nullptr;
  }
  h->readDone = Owned(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (h->readDone.h == nullptr) {
    error = LastError("CreateEventW");
    return nullptr;
  }
  h->overlapped.hEvent = h->readDone.h;

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const std::lock_guard lock(gStartLock);
  Owned output(
      ::CreateFileW(pipeName.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr));
  if (output.h == nullptr) {
    error = LastError("CreateFileW (pipe)");
    return nullptr;
  }
  Owned input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr));
  if (input.h == nullptr) {
    error = LastError("CreateFileW (NUL)");
    return nullptr;
  }
  // The given standard error, else the station's, or nowhere when it has
  // none.
  HANDLE errors = nullptr;
  const HANDLE ours = errorsTo != nullptr ? errorsTo : ::GetStdHandle(STD_ERROR_HANDLE);
  if (ours == nullptr || ours == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), ours, ::GetCurrentProcess(), &errors, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    errors = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  }
  const Owned errorOutput(errors);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.h;
  startup.hStdOutput = output.h;
  startup.hStdError = errorOutput.h;
  std::wstring commandLine = Wide(CommandLineOf(args));
  PROCESS_INFORMATION started{};
  // Suspended until it is in the job and its stop event exists, so neither
  // a process it starts nor an early stop request slips past.
  if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                        &started)) {
    error = LastError("CreateProcessW");
    return nullptr;
  }
  h->process = Owned(started.hProcess);
  const Owned thread(started.hThread);
  h->pid = started.dwProcessId;
  const auto abandon = [&](const char* call) {
    error = LastError(call);
    ::TerminateProcess(h->process.h, 1);
    ::WaitForSingleObject(h->process.h, INFINITE);
    return nullptr;
  };
  if (!::AssignProcessToJobObject(job.handle_, h->process.h)) {
    return abandon("AssignProcessToJobObject");
  }
  h->interrupt = Owned(::CreateEventW(nullptr, TRUE, FALSE, InterruptEventName(h->pid).c_str()));
  if (h->interrupt.h == nullptr) return abandon("CreateEventW (stop request)");
  if (::ResumeThread(thread.h) == static_cast<DWORD>(-1)) return abandon("ResumeThread");
  return std::unique_ptr<Worker>(new Worker(std::move(h)));
}

Worker::Worker(std::unique_ptr<Handles> handles) : h_(std::move(handles)) {}

Worker::~Worker() = default;

unsigned long Worker::Pid() const { return h_->pid; }

Worker::Read Worker::ReadLine(std::string& line, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const std::size_t end = h_->buffered.find('\n'); end != std::string::npos) {
      line.assign(h_->buffered, 0, end);
      h_->buffered.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return Read::Line;
    }
    if (h_->closed) {
      if (h_->buffered.empty()) return Read::End;
      line = std::move(h_->buffered);
      h_->buffered.clear();
      return Read::Line;
    }
    if (!h_->pending) {
      // Done at once or not, the count is the overlapped result's.
      if (::ReadFile(h_->pipe.h, h_->chunk, sizeof h_->chunk, nullptr, &h_->overlapped)) {
        h_->Finish();
        continue;
      }
      if (::GetLastError() != ERROR_IO_PENDING) {
        h_->closed = true;
        continue;
      }
      h_->pending = true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const DWORD wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
    if (::WaitForSingleObject(h_->readDone.h, wait) != WAIT_OBJECT_0) return Read::Timeout;
    h_->Finish();
  }
}

bool Worker::Interrupt() { return ::SetEvent(h_->interrupt.h); }

std::optional<unsigned long> Worker::Wait(std::chrono::milliseconds timeout) {
  if (::WaitForSingleObject(h_->process.h, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(h_->process.h, &code)) return std::nullopt;
  return code;
}

}  // namespace velkor::win32
