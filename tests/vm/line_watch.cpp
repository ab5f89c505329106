// Runs in the guest beside the loader: watches a serial port's RTS line and
// the driver's character counters, and prints each change when it stops.
//   vm-line-watch DEVICE SECONDS
// DEVICE is a second node of the port the loader uses, so the loader's own
// holder check does not see it; as root the open passes the loader's
// TIOCEXCL. It never reads, so every character stays for the loader.
// Prints "watching" once the port is open, then at the end one line per
// change: microseconds since start, RTS (0 or 1), received, sent.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

volatile std::sig_atomic_t stop = 0;

struct Sample {
  long long us;
  int rts;
  int rx;
  int tx;
};

long long NowUs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vm-line-watch DEVICE SECONDS\n");
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::signal(SIGTERM, [](int) { stop = 1; });
  std::signal(SIGINT, [](int) { stop = 1; });
  std::printf("watching\n");
  std::fflush(stdout);

  std::vector<Sample> samples;
  samples.reserve(100000);
  const long long start = NowUs();
  const long long end = start + std::atoll(argv[2]) * 1000000LL;
  Sample last{-1, -1, -1, -1};
  int status = 0;
  while (stop == 0 && NowUs() < end) {
    int lines = 0;
    serial_icounter_struct counts{};
    if (ioctl(fd, TIOCMGET, &lines) != 0 || ioctl(fd, TIOCGICOUNT, &counts) != 0) {
      std::perror("TIOCMGET/TIOCGICOUNT");
      status = 1;
      break;
    }
    const Sample now{NowUs() - start, (lines & TIOCM_RTS) != 0 ? 1 : 0, counts.rx, counts.tx};
    if (now.rts != last.rts || now.rx != last.rx || now.tx != last.tx) {
      if (samples.size() < samples.capacity()) samples.push_back(now);
      last = now;
    }
    // Short enough to place each change within a tenth of a millisecond,
    // long enough to leave the loader its CPU.
    const timespec pause{0, 50000};
    nanosleep(&pause, nullptr);
  }
  close(fd);
  for (const Sample& s : samples) std::printf("%lld %d %d %d\n", s.us, s.rts, s.rx, s.tx);
  return status;
}
