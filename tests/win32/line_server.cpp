// velkor-line-server ROOT -- PROGRAM [ARGS...]: the Linux side of the
// Windows line tests. Starts a PostgreSQL server of its own under ROOT,
// listening on 127.0.0.1 at a free port (Wine's programs reach the host
// over TCP only), with a new database owned by the role "station", and
// runs PROGRAM with
//   VELKOR_TEST_SERVER           postgresql://station@127.0.0.1:PORT/DATABASE
//   VELKOR_TEST_SERVER_PASSWORD  the role's password, which the URI leaves out
// SIGINT, SIGTERM and SIGHUP go on to PROGRAM; the server is stopped once
// PROGRAM has ended, whatever the way. Exits with PROGRAM's status (128 +
// signal when a signal ended it), after the server's log when that is not 0.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "PgServer.hpp"

namespace {

volatile std::sig_atomic_t child = 0;
volatile std::sig_atomic_t stopped = 0;

void PassOn(int signal) {
  stopped = signal;
  if (child > 0) kill(child, signal);
}

// The signals stay blocked from the look at `stopped` until `child` is
// set, so that none comes between and is lost.
int RunProgram(char** argv, const std::string& server, const char* password) {
  sigset_t passed;
  sigset_t before;
  sigemptyset(&passed);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&passed, signal);
  sigprocmask(SIG_BLOCK, &passed, &before);
  if (stopped != 0) {
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return 128 + stopped;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("velkor-line-server: fork");
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return 1;
  }
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &before, nullptr);
    setenv("VELKOR_TEST_SERVER", server.c_str(), 1);
    setenv("VELKOR_TEST_SERVER_PASSWORD", password, 1);
    execvp(argv[0], argv);
    std::fprintf(stderr, "velkor-line-server: %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  child = pid;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      std::perror("velkor-line-server: waitpid");
      return 1;
    }
  }
  child = 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
    std::fprintf(stderr, "usage: velkor-line-server ROOT -- PROGRAM [ARGS...]\n");
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = PassOn;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  try {
    velkor::testing::PgServerOptions options;
    options.root = argv[1];
    options.tcp = true;
    velkor::testing::PgServer server(options);
    const std::string database = server.NewDatabase();
    const std::string uri =
        "postgresql://station@127.0.0.1:" + std::to_string(server.Port()) + "/" + database;
    std::printf("velkor-line-server: %s\n", uri.c_str());
    std::fflush(stdout);
    const int status = RunProgram(argv + 3, uri, velkor::testing::PgServer::kStationPassword);
    std::ifstream log(server.Dir() / "server.log");
    if (status != 0 && log) std::cerr << "velkor-line-server: the server's log:\n" << log.rdbuf();
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velkor-line-server: %s\n", e.what());
    return 1;
  }
}
