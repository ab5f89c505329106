// What a reply wait costs in the Win32 window, against velkor-pty-peer linked
// as COM<VELKOR_TEST_COM>: the CPU of the five-second wait that nothing
// answers, and how long after its arrival the window picks up a reply that
// comes after 300 ms of silence. The peer stamps that reply with its
// CLOCK_MONOTONIC_RAW, which is the clock of Wine's QueryPerformanceCounter:
// the latency is measured under Wine only. A busy poll of the receive count
// picks the same reply up for reference: what the machine itself adds.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "MainWindow.hpp"
#include "velkor/ComPort.hpp"

namespace velkor {
namespace {

constexpr char kBel = 0x07;
constexpr int kReplies = 40;

double CpuSeconds() {
  FILETIME created, exited, kernel, user;
  ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
  const auto seconds = [](const FILETIME& t) {
    return static_cast<double>(ULARGE_INTEGER{{t.dwLowDateTime, t.dwHighDateTime}}.QuadPart) / 1e7;
  };
  return seconds(kernel) + seconds(user);
}

bool UnansweredWait(TfUpdate& loader) {
  const double cpu = CpuSeconds();
  const std::int64_t start = os::MonotonicMicros();
  loader.WaitResponse(8, 5.0f);
  const double wall = static_cast<double>(os::MonotonicMicros() - start) / 1e6;
  const double used = CpuSeconds() - cpu;
  // The former window idled up to 50 ms, growing with the silence: about
  // 180 polls in five seconds.
  const bool met = wall >= 5.0 && wall < 5.1 && used <= 0.05;
  std::printf("%-40s wall %.3f s  cpu %.3f s  (target: 5.0 s wall, at most 0.05 s CPU) %s\n",
              "unanswered 5.0 s wait, Win32 window", wall, used, met ? "ok" : "MISSED");
  return met;
}

// How late each of kReplies stamped replies is seen, in milliseconds; empty
// when one does not come.
std::vector<double> Lateness(TfUpdate& loader, bool busyPoll) {
  std::vector<double> lateMs;
  for (int i = 0; i < kReplies; ++i) {
    SerialPort.PurgeIn();
    loader.CmdStr = std::string(1, kBel);
    SerialPort.Write(loader.CmdStr.data(), 1);
    bool seen = false;
    if (busyPoll) {
      const std::int64_t deadline = os::MonotonicMicros() + 2'000'000;
      while (!seen && os::MonotonicMicros() < deadline) seen = SerialPort.InQueCount() >= 8;
    } else {
      seen = loader.WaitResponse(8, 2.0f);
    }
    const std::int64_t at = os::MonotonicMicros();
    if (!seen) return {};
    std::array<unsigned char, 8> stamp{};
    SerialPort.Read(stamp.data(), 8);
    std::int64_t sent = 0;
    for (int b = 7; b >= 0; --b) sent = sent << 8 | stamp[static_cast<std::size_t>(b)];
    lateMs.push_back(static_cast<double>(at - sent) / 1000.0);
  }
  std::sort(lateMs.begin(), lateMs.end());
  return lateMs;
}

bool PickUp(TfUpdate& loader, bool busyPoll) {
  const std::vector<double> lateMs = Lateness(loader, busyPoll);
  if (lateMs.empty()) {
    std::printf("no stamped reply: is COM%s velkor-pty-peer?\n", std::getenv("VELKOR_TEST_COM"));
    return false;
  }
  const double p95 = lateMs[lateMs.size() * 95 / 100];
  const bool met = busyPoll || p95 <= 1.0;
  std::printf("%-40s median %.3f ms  95%% %.3f ms  max %.3f ms  (target: %s) %s\n",
              busyPoll ? "reference: the same, busy poll" : "reply after 300 ms of silence, seen",
              lateMs[lateMs.size() / 2], p95, lateMs.back(), busyPoll ? "none" : "95% within 1 ms",
              busyPoll ? ""
              : met    ? "ok"
                       : "MISSED");
  return met;
}

}  // namespace
}  // namespace velkor

int main() {
  using namespace velkor;
  const char* com = std::getenv("VELKOR_TEST_COM");
  if (com == nullptr) {
    std::fprintf(stderr, "run through tests/win32/with-pty-peer.sh\n");
    return 2;
  }
  win32::MainWindow window(::GetModuleHandleW(nullptr));
  window.Show(SW_SHOWNOACTIVATE);
  SerialPort.SelectPort(PortId{std::atoi(com), {}});
  SerialPort.BaudRate = 115200;
  if (!SerialPort.Open()) {
    std::fprintf(stderr, "COM%s does not open\n", com);
    return 1;
  }
  TfUpdate& loader = window.Loader();
  const bool cpu = UnansweredWait(loader);
  const bool pickUp = PickUp(loader, false);
  PickUp(loader, true);
  SerialPort.Close();
  return cpu && pickUp ? 0 : 1;
}
