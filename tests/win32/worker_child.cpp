// The far end of the worker tests: a Windows program started by them.
//   lines N CODE    prints "line 1" to "line N", then "tail" with no line end;
//                   exits with CODE
//   args ...        prints each argument as the C runtime parsed it
//   interruptible   prints "ready", waits for its station's stop request and
//                   exits as velkor-loader does on Ctrl-C ("Interrupted.", 130)
//   ignore          prints "ready" and sleeps for a minute, whatever comes
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "velkor/Worker.hpp"

namespace {

std::atomic<bool> gStop{false};

std::string Utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void Say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"lines" && argc == 4) {
    const int n = _wtoi(argv[2]);
    for (int i = 1; i <= n; ++i) std::printf("line %d\n", i);
    std::printf("tail");
    std::fflush(stdout);
    return _wtoi(argv[3]);
  }
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) std::printf("[%s]\n", Utf8(argv[i]).c_str());
    std::fflush(stdout);
    return 0;
  }
  if (mode == L"interruptible") {
    if (!velkor::win32::ListenForInterrupt([] { gStop = true; })) return 2;
    Say("ready");
    for (int i = 0; i < 3000 && !gStop; ++i) Sleep(10);
    if (!gStop) return 1;
    Say("Interrupted.");
    return 130;
  }
  if (mode == L"ignore") {
    Say("ready");
    Sleep(60000);
    return 1;
  }
  return 2;
}
