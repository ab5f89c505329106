#include "PortClaim.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "Host.hpp"

namespace velkor::posix {

namespace {

// Unix98 pseudo-terminal slaves; the pty's index is the minor number.
constexpr unsigned kPtySlaveMajor = 136;
// /dev/ptmx: a descriptor of it is the master side of one pseudo-terminal.
constexpr unsigned kPtmxMajor = 5;
constexpr unsigned kPtmxMinor = 2;

std::string ProcessName(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

OsError HeldBy(long pid) {
  std::string text = "in use by PID " + std::to_string(pid);
  const std::string name = ProcessName(pid);
  if (!name.empty()) text += " (" + name + ")";
  return {EBUSY, text};
}

// A zombie (killed, not yet reaped by its parent) still answers kill(), but
// it holds nothing any more. Without /proc the signal check alone decides.
bool Zombie(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The name in parentheses may itself hold ") ": the state follows the last.
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  const char state = stat[paren + 2];
  return state == 'Z' || state == 'X';
}

bool Alive(long pid) {
  return (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) && !Zombie(pid);
}

template <typename T>
bool ParseNumber(std::string_view text, T& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Whether the kernel's table of terminal drivers serves this device: a
// character device that none serves (/dev/zero, /dev/null) is no port, nor
// are the system entries (/dev/tty, /dev/console, /dev/ptmx) and pty
// masters. Without the table every character device passes, and the
// terminal check after the open decides.
bool IsPortDevice(dev_t rdev) {
  std::ifstream in("/proc/tty/drivers");
  if (!in) return true;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string name, node, minors, type;
    unsigned major = 0;
    if (!(fields >> name >> node >> major >> minors >> type)) continue;
    const auto dash = minors.find('-');
    unsigned first = 0;
    unsigned last = 0;
    if (!ParseNumber(std::string_view(minors).substr(0, dash), first)) continue;
    last = first;
    if (dash != std::string::npos &&
        !ParseNumber(std::string_view(minors).substr(dash + 1), last)) {
      continue;
    }
    if (major == host::Major(rdev) && host::Minor(rdev) >= first && host::Minor(rdev) <= last) {
      return !type.starts_with("system") && type != "pty:master";
    }
  }
  return false;
}

// The pty index of a /dev/ptmx descriptor of another process, -1 if unknown.
long MasterIndex(const std::string& fdinfo) {
  std::ifstream in(fdinfo);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("tty-index:")) continue;
    long index = -1;
    const std::string_view digits =
        std::string_view(line).substr(line.find_first_not_of(" \t", 10));
    return ParseNumber(digits, index) ? index : -1;
  }
  return -1;
}

// For each claim, another process that has its device open, as fuser finds
// it. The far end of a pseudo-terminal holds its master and often the slave
// as well, so that the line stays up between opens: that one is the peer,
// not a rival. Processes of other users are not visible to an unprivileged
// caller. It reads every process's descriptors, about 25 us a process,
// once for all the claims.
std::vector<std::optional<long>> OtherHolders(const std::vector<Claim>& claims) {
  std::vector<std::optional<long>> holders(claims.size());
  std::unordered_multimap<std::string_view, std::size_t> byPath;
  bool anyPty = false;
  for (std::size_t i = 0; i < claims.size(); ++i) {
    byPath.emplace(claims[i].path, i);
    anyPty = anyPty || host::Major(claims[i].device) == kPtySlaveMajor;
  }
  if (claims.empty()) return holders;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return holders;
  const long self = getpid();
  std::size_t found = 0;
  // What one process holds of each claim: its device, its pty master.
  std::vector<std::uint8_t> holds(claims.size());
  constexpr std::uint8_t kDevice = 1;
  constexpr std::uint8_t kMaster = 2;
  while (found < claims.size()) {
    const dirent* p = readdir(proc);
    if (p == nullptr) break;
    long pid = 0;
    if (!ParseNumber(std::string_view(p->d_name), pid) || pid == self) continue;
    const std::string base = std::string("/proc/") + p->d_name;
    DIR* fds = opendir((base + "/fd").c_str());
    if (fds == nullptr) continue;
    std::fill(holds.begin(), holds.end(), 0);
    while (const dirent* f = readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      // The link names what the descriptor opened: only a device's own name
      // and a pty master are looked at closer.
      char target[PATH_MAX];
      const ssize_t n = readlinkat(dirfd(fds), f->d_name, target, sizeof target);
      if (n <= 0) continue;
      const std::string_view name(target, static_cast<std::size_t>(n));
      const bool master = anyPty && name.ends_with("/ptmx");
      const auto named = byPath.equal_range(name);
      struct stat st {};
      if ((named.first == named.second && !master) || fstatat(dirfd(fds), f->d_name, &st, 0) != 0 ||
          !S_ISCHR(st.st_mode)) {
        continue;
      }
      for (auto it = named.first; it != named.second; ++it) {
        const Claim& c = claims[it->second];
        const bool pty = host::Major(c.device) == kPtySlaveMajor;
        if (st.st_rdev == c.device && (!pty || st.st_dev == c.filesystem)) {
          holds[it->second] |= kDevice;
        }
      }
      if (master && host::Major(st.st_rdev) == kPtmxMajor &&
          host::Minor(st.st_rdev) == kPtmxMinor) {
        const long index = MasterIndex(base + "/fdinfo/" + f->d_name);
        for (std::size_t i = 0; i < claims.size(); ++i) {
          if (host::Major(claims[i].device) == kPtySlaveMajor &&
              static_cast<long>(host::Minor(claims[i].device)) == index) {
            holds[i] |= kMaster;
          }
        }
      }
    }
    closedir(fds);
    for (std::size_t i = 0; i < claims.size(); ++i) {
      if (holds[i] == kDevice && !holders[i]) {
        holders[i] = pid;
        ++found;
      }
    }
  }
  closedir(proc);
  return holders;
}

// Tests point this at a folder of their own; everyone else shares the
// system's lock folder.
std::string LockDirectory() {
  if (const char* dir = std::getenv("VELKOR_LOCK_DIR"); dir != nullptr && dir[0] != '\0') {
    return dir;
  }
  for (const char* dir : {"/var/lock", "/run/lock"}) {
    struct stat st {};
    if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  }
  return {};
}

// The device's own name, all links resolved.
std::string RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  const std::string device = real != nullptr ? real : path;
  std::free(real);
  return device;
}

// LCK.. and the device's name under /dev ("ttyUSB0"; "pts_3" for /dev/pts/3),
// from the device itself, so every name of it shares one lock.
std::string LockName(const std::string& device) {
  std::string name =
      device.starts_with("/dev/") ? device.substr(5) : device.substr(device.rfind('/') + 1);
  std::replace(name.begin(), name.end(), '/', '_');
  return "LCK.." + name;
}

// The lock files this process holds.
struct Held {
  std::mutex lock;
  std::set<std::string> files;
};
Held& OurLocks() {
  static Held held;
  return held;
}
bool HeldHere(const std::string& file) {
  Held& h = OurLocks();
  std::lock_guard guard(h.lock);
  return h.files.contains(file);
}

enum class LockState { Missing, Stale, Live, Unreadable };

// What a lock file says: no file, a PID that is gone (or our own PID on a
// file this process does not hold: left by an earlier process of that PID),
// a live holder, or no PID to be read.
LockState ReadLock(const std::string& file, long& pid) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? LockState::Missing : LockState::Unreadable;
  char text[32];
  const ssize_t n = read(fd, text, sizeof text);
  close(fd);
  std::string_view s(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  const auto begin = s.find_first_not_of(' ');
  const auto end = s.find_first_not_of("0123456789", begin);
  if (begin == std::string_view::npos || end == begin ||
      !ParseNumber(s.substr(begin, end == std::string_view::npos ? s.npos : end - begin), pid) ||
      pid <= 0) {
    return LockState::Unreadable;
  }
  if (pid == getpid()) return HeldHere(file) ? LockState::Live : LockState::Stale;
  return Alive(pid) ? LockState::Live : LockState::Stale;
}

// Takes `file` for this process (HDB format: the PID in ten characters and a
// newline), written under a private name and linked into place, so no reader
// ever sees a lock without its PID. A stale lock is taken over. When the
// folder cannot be written, an existing lock is still honoured and the port
// is used without one: `claim.lock` stays empty and `claim.note` says why.
bool TakeLock(const std::string& dir, const std::string& file, Claim& claim, OsError& error) {
  std::string scratch = dir + "/LTMP.XXXXXX";
  const int fd = mkstemp(scratch.data());
  int failure = fd < 0 ? errno : 0;  // why nothing can be written here
  bool written = false;
  if (fd >= 0) {
    char text[16];
    std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(getpid()));
    const bool chmodded = fchmod(fd, 0644) == 0;
    const ssize_t n = chmodded ? write(fd, text, 11) : -1;
    // A short write is a full disk.
    if (n != 11) failure = n < 0 ? errno : ENOSPC;
    written = close(fd) == 0 && n == 11;
    if (!written && failure == 0) failure = errno;
  }
  bool refused = false;
  // A few rounds: another program may take or drop the lock meanwhile.
  for (int round = 0; round < 3; ++round) {
    if (written && link(scratch.c_str(), file.c_str()) == 0) {
      claim.lock = std::make_shared<const LockFile>(file);
      break;
    }
    if (written && errno != EEXIST) {  // no links in this folder: no lock
      failure = errno;
      break;
    }
    long pid = 0;
    const LockState state = ReadLock(file, pid);
    if (state == LockState::Live || state == LockState::Unreadable) {
      error = state == LockState::Live ? HeldBy(pid) : OsError{EBUSY, "locked by " + file};
      refused = true;
      break;
    }
    if (state == LockState::Stale && unlink(file.c_str()) != 0 && errno != ENOENT) {
      failure = errno;
      break;
    }
    if (!written) break;
  }
  if (fd >= 0) unlink(scratch.c_str());
  if (refused) return false;
  if (!claim.lock) {
    claim.note = "used without a lock file: " +
                 (failure != 0 ? dir + " cannot be written (" + std::strerror(failure) + ")"
                               : file + " kept changing");
  } else {
    Held& h = OurLocks();
    std::lock_guard guard(h.lock);
    h.files.insert(file);
  }
  return true;
}

}  // namespace

std::optional<Claim> ClaimDevice(const std::string& path, OsError& error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    error = {errno, std::strerror(errno)};
    return std::nullopt;
  }
  if (!S_ISCHR(st.st_mode) || !IsPortDevice(st.st_rdev)) {
    error = {ENOTTY, "not a serial device"};
    return std::nullopt;
  }
  Claim claim;
  claim.device = st.st_rdev;
  claim.filesystem = st.st_dev;
  claim.path = RealPath(path);
  const std::string dir = LockDirectory();
  if (!dir.empty() && !TakeLock(dir, dir + "/" + LockName(claim.path), claim, error)) {
    return std::nullopt;
  }
  return claim;
}

std::optional<Claim> DescribeDevice(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
  Claim claim;
  claim.device = st.st_rdev;
  claim.filesystem = st.st_dev;
  claim.path = RealPath(path);
  return claim;
}

std::vector<OsError> FindHolders(const std::vector<Claim>& claims) {
  std::vector<OsError> held(claims.size());
  const std::vector<std::optional<long>> pids = OtherHolders(claims);
  for (std::size_t i = 0; i < claims.size(); ++i) {
    if (pids[i]) held[i] = HeldBy(*pids[i]);
  }
  return held;
}

LockFile::~LockFile() {
  long pid = 0;
  if (ReadLock(path_, pid) == LockState::Live && pid == getpid()) unlink(path_.c_str());
  Held& h = OurLocks();
  std::lock_guard guard(h.lock);
  h.files.erase(path_);
}

}  // namespace velkor::posix
