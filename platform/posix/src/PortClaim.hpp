// Exclusive use of a serial device among all programs of the machine. Every
// open checks, before the device is opened, that it is a terminal device and
// that no live process holds its UUCP lock file; the open then takes flock
// and the terminal's exclusive mode. Another process that has the device open
// outside all of these is found only by a walk of every process, which costs
// far more than the open: FindHolders, once for every port it matters for.
// What cannot be seen from here is listed in docs/ports.md.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velkor/PortId.hpp"

namespace velkor::posix {

// A lock file this process took; removed, if it is still ours, when the
// last claim that holds it goes.
class LockFile {
 public:
  explicit LockFile(std::string path) : path_(std::move(path)) {}
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Copies share the lock: the port table's record and the open call's own.
struct Claim {
  dev_t device = 0;                      // the device number, to check what open() reaches
  dev_t filesystem = 0;                  // where the node lives (a pseudo-terminal's devpts)
  std::string path;                      // the device's own name, all links resolved
  std::shared_ptr<const LockFile> lock;  // none when none could be made
  std::string note;                      // why there is none, when the folder cannot be written
};

// Refuses `path` with the reason in `error`, or takes its lock file.
std::optional<Claim> ClaimDevice(const std::string& path, OsError& error);
// What a search for holders needs of the device at `path`, without taking
// its lock; nothing when it is no character device.
std::optional<Claim> DescribeDevice(const std::string& path);
// For each claim, whether another process has its device open, as fuser
// finds it: that process ("in use by PID 1234 (minicom)"), or code 0.
std::vector<OsError> FindHolders(const std::vector<Claim>& claims);

}  // namespace velkor::posix
