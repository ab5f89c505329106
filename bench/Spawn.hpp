// A program run to its end with its output dropped, timed: its wall time,
// CPU and peak memory, for the benchmarks that time whole commands.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace velkor::bench {

struct Timed {
  int status = -1;  // exit status, or 128 + signal
  double wall = 0;  // seconds
  double cpu = 0;   // user and system seconds
  long maxRssKb = 0;
};

// Runs argv[0] (a path) with stdin and stdout on /dev/null, stderr as this
// program's, in this program's environment plus `env`.
inline Timed RunTimed(const std::vector<std::string>& argv,
                      const std::vector<std::string>& env = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> all;
  for (char** e = environ; *e != nullptr; ++e) all.emplace_back(*e);
  all.insert(all.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (const auto& e : all) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
  int raw = 0;
  rusage usage{};
  while (wait4(pid, &raw, 0, &usage) < 0) {
    if (errno != EINTR) throw std::runtime_error("wait4 " + argv[0]);
  }
  Timed t;
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.status = WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw);
  const auto s = [](const timeval& v) { return v.tv_sec + v.tv_usec / 1e6; };
  t.cpu = s(usage.ru_utime) + s(usage.ru_stime);
  t.maxRssKb = usage.ru_maxrss;
  return t;
}

}  // namespace velkor::bench
