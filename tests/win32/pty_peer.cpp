// velkor-pty-peer: the far end of a pseudo-terminal for the Windows port
// tests under Wine. Links the terminal as the given path (a COM link in a Wine
// prefix), echoes every byte it receives, answers ENQ (0x05) with the line
// settings the port side has set, e.g. "38400 8N1 -crtscts -ixon -ixoff\n",
// ACK (0x06) with an ACK 300 ms later, and BEL (0x07) 300 ms later with the
// 8 bytes of the moment it writes them: CLOCK_MONOTONIC_RAW in microseconds,
// least significant byte first (Wine's QueryPerformanceCounter runs on that
// clock). With --odd-rate the terminal starts
// at 12345 baud, a rate Wine cannot report to GetCommState. Ends on SIGTERM or
// SIGINT and removes its link.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "OddRate.hpp"

namespace {

volatile std::sig_atomic_t stopping = 0;
void Stop(int) { stopping = 1; }

const char* RateText(speed_t s) {
  switch (s) {
    case B9600:
      return "9600";
    case B19200:
      return "19200";
    case B38400:
      return "38400";
    case B57600:
      return "57600";
    case B115200:
      return "115200";
    default:
      return "other";
  }
}

std::string Settings(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return "error\n";
  std::string s = RateText(cfgetospeed(&t));
  s += (t.c_cflag & CSIZE) == CS8 ? " 8" : " ?";
  s += (t.c_cflag & PARENB) ? "P" : "N";
  s += (t.c_cflag & CSTOPB) ? "2" : "1";
  s += (t.c_cflag & CRTSCTS) ? " +crtscts" : " -crtscts";
  s += (t.c_iflag & IXON) ? " +ixon" : " -ixon";
  s += (t.c_iflag & IXOFF) ? " +ixoff" : " -ixoff";
  return s + "\n";
}

constexpr char kEnq = 0x05;
constexpr char kAck = 0x06;
constexpr char kBel = 0x07;
constexpr long long kDelayMs = 300;

long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string Stamp() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  auto us = static_cast<unsigned long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  std::string bytes;
  for (int i = 0; i < 8; ++i, us >>= 8) bytes.push_back(static_cast<char>(us & 0xFF));
  return bytes;
}

// A reply due later: ACK itself, or the stamp for BEL.
struct Due {
  long long atMs;
  char request;
};

bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool oddRate = argc == 4 && std::strcmp(argv[1], "--odd-rate") == 0;
  if ((argc != 3 && !oddRate) || std::strcmp(argv[argc - 2], "--link") != 0) {
    std::fprintf(stderr, "usage: velkor-pty-peer [--odd-rate] --link PATH\n");
    return 2;
  }
  const char* link = argv[argc - 1];
  int master = -1;
  int slave = -1;
  char name[128];
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    std::perror("openpty");
    return 1;
  }
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  if (oddRate && !SetOddRate(slave)) {
    std::perror("odd rate");
    return 1;
  }

  struct sigaction sa {};
  sa.sa_handler = Stop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  int status = 0;
  unlink(link);
  if (symlink(name, link) != 0) {
    std::perror("symlink");
    status = 1;
  } else {
    std::printf("%s\n", name);
    std::fflush(stdout);
  }
  std::vector<Due> due;  // in the order they go out
  while (status == 0 && !stopping) {
    int waitMs = 100;
    if (!due.empty()) {
      waitMs =
          static_cast<int>(std::max(0LL, std::min<long long>(waitMs, due.front().atMs - NowMs())));
    }
    pollfd p{master, POLLIN, 0};
    const int r = poll(&p, 1, waitMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      status = 1;
      break;
    }
    while (!due.empty() && due.front().atMs <= NowMs()) {
      const std::string reply = due.front().request == kAck ? std::string(1, kAck) : Stamp();
      due.erase(due.begin());
      if (!WriteAll(master, reply.data(), reply.size())) status = 1;
    }
    if (r == 0 || (p.revents & POLLIN) == 0) continue;
    char buf[256];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EIO)) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == kAck || buf[i] == kBel) {
        due.push_back({NowMs() + kDelayMs, buf[i]});
        continue;
      }
      const std::string reply = buf[i] == kEnq ? Settings(master) : std::string(1, buf[i]);
      if (!WriteAll(master, reply.data(), reply.size())) status = 1;
    }
  }
  unlink(link);
  close(slave);
  close(master);
  return status;
}
