/*
 * Runs a command-line program as a child process and returns its exit status, process id and
 * output, with helpers for the paths, ports and text that tests need around such a run. Loader
 * sends stdout and stderr to files in the test's directory, waits up to a limit and reads the
 * files only after the process has ended. Problems are reported as non-fatal GoogleTest failures,
 * so the caller goes on with whatever was gathered.
 */
#include "LoaderRun.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "velkor/ControllerModel.hpp"

#include "TestWindows.hpp"

namespace velkor::wintest {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string Quoted(const std::string& arg) {
  return arg.find_first_of(" \t\"") == std::string::npos ? arg : "\"" + arg + "\"";
}

}  // namespace

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::vector<std::string> Coms() {
  std::vector<std::string> ports;
  std::istringstream in(Env("VELKOR_TEST_COMS"));
  // "3 4" gives COM3 and COM4; an unset or empty variable gives no ports.
  for (std::string n; in >> n;) ports.push_back("COM" + n);
  return ports;
}

fs::path DosPath(std::string path) {
  if (!path.empty() && path.front() == '/') path = "Z:" + path;
  return fs::path(path).make_preferred();
}

fs::path LoaderExe() { return DosPath(VELKOR_LOADER_CLI); }

fs::path SimFile(const std::string& com, const char* ext) {
  // The simulators' files have lower-case names: COM3 with ".bin" is com3.bin.
  std::string name = com;
  std::transform(name.begin(), name.end(), name.begin(), ::tolower);
  return DosPath(Env("VELKOR_SIM_DIR")) / (name + ext);
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // ReadText opens files in binary mode, so the '\r' of a Windows line end is still there.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::vector<json> JsonLines(const std::string& text) {
  std::vector<json> objects;
  for (const auto& line : Lines(text)) {
    // With exceptions off, a bad line yields a discarded value. It is still added, so the objects
    // keep step with the lines.
    objects.push_back(json::parse(line, nullptr, false));
    EXPECT_FALSE(objects.back().is_discarded()) << line;
  }
  return objects;
}

std::wstring Wide(const std::string& utf8) {
  // Length -1 makes the count include the terminating null, which the resize below drops: "ab"
  // gives 3, then 2.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, out.data(), n);
  out.resize(static_cast<std::size_t>(n > 0 ? n - 1 : 0));
  return out;
}

std::string ShortImage(const testing::TempDir& dir) {
  auto bytes = sim::MakeSampleImage(2);
  // Bytes up to 0x27F stay and all from 0x280 on become 0xFF, so the sample must be at least 0x280
  // bytes long.
  std::fill(bytes.begin() + 0x200 + 0x80, bytes.end(), 0xFF);
  return dir.Write("code2.vkr", bytes);
}

LoaderRun Loader(const testing::TempDir& dir, const std::vector<std::string>& args,
                 std::chrono::milliseconds limit) {
  LoaderRun run;
  const fs::path outPath = dir.Path() / "stdout.txt";
  const fs::path errPath = dir.Path() / "stderr.txt";
  // The child can write to these files only if the handles are inheritable and CreateProcessW is
  // told to inherit, so both are TRUE.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const auto create = [&](const fs::path& p) {
    return CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0,
                       nullptr);
  };
  const HANDLE out = create(outPath);
  const HANDLE err = create(errPath);
  std::string line = Quoted(LoaderExe().string());
  for (const auto& a : args) line += " " + Quoted(a);
  std::wstring command = Wide(line);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION started{};
  const bool ok = out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
                  CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                 nullptr, &startup, &started);
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
  if (!ok) {
    ADD_FAILURE() << "cannot start " << line;
    return run;
  }
  run.pid = started.dwProcessId;
  if (WaitForSingleObject(started.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    ADD_FAILURE() << line << " outlasted " << limit.count() << " ms";
    TerminateProcess(started.hProcess, 1);
    // TerminateProcess returns before the process is gone; the exit code and the files are read
    // only after this wait.
    WaitForSingleObject(started.hProcess, INFINITE);
  }
  GetExitCodeProcess(started.hProcess, &run.status);
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  run.out = ReadText(outPath);
  run.err = ReadText(errPath);
  return run;
}

}  // namespace velkor::wintest
