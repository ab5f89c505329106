// velkor-pty-peer: the far end of a pseudo-terminal for the Windows port
// tests under Wine. Links the terminal as the given path (a COM link in a Wine
// prefix), echoes every byte it receives, and answers ENQ (0x05) with the
// line settings the port side has set, e.g. "38400 8N1 -crtscts -ixon -ixoff\n".
// Ends on SIGTERM or SIGINT and removes its link.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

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
  if (argc != 3 || std::strcmp(argv[1], "--link") != 0) {
    std::fprintf(stderr, "usage: velkor-pty-peer --link PATH\n");
    return 2;
  }
  const char* link = argv[2];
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
  while (status == 0 && !stopping) {
    pollfd p{master, POLLIN, 0};
    const int r = poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      status = 1;
      break;
    }
    if (r == 0) continue;
    char buf[256];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EIO)) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const std::string reply = buf[i] == 0x05 ? Settings(master) : std::string(1, buf[i]);
      if (!WriteAll(master, reply.data(), reply.size())) status = 1;
    }
  }
  unlink(link);
  close(slave);
  close(master);
  return status;
}
