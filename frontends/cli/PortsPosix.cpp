#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Ports.hpp"
#include "velkor/PortIdentity.hpp"
#include "velkor/PortNames.hpp"
#include "velkor/Text.hpp"
#include "velkor/platform.hpp"

namespace velkor::cli {

namespace {

// The tests' fake machine: a folder with dev/ and sys/ laid out as Linux
// does. Only the listing reads it; opening a port never does.
posix::DeviceTree ListingTree() {
  const char* root = std::getenv("VELKOR_TEST_DEVICE_ROOT");
  return root != nullptr && root[0] == '/' ? posix::DeviceTree::UnderRoot(root)
                                           : posix::DeviceTree{};
}

std::string GroupName(gid_t gid) {
  const group* g = getgrgid(gid);
  return g != nullptr ? g->gr_name : std::string();
}

// Why a device that did not open cannot be used, and what to do about it.
ProbeResult Reason(const std::string& device) {
  struct stat st {};
  if (stat(device.c_str(), &st) != 0) {
    const int error = errno;
    return {false, error == ENOENT ? "gone" : "error", error,
            error == ENOENT ? "gone: the device is no longer there" : std::strerror(error)};
  }
  if (!S_ISCHR(st.st_mode)) return {false, "error", ENOTTY, "not a serial device"};
  if (access(device.c_str(), R_OK | W_OK) == 0) {
    return {false, "busy", EBUSY, "busy: in use by another program"};
  }
  const int error = errno;
  if (error != EACCES) return {false, "error", error, std::strerror(error)};
  const std::string group = GroupName(st.st_gid);
  if (group == "dialout") {
    return {false, "permission", error,
            "permission denied: add yourself to the dialout group: "
            "sudo usermod -aG dialout $USER, then log in again"};
  }
  if (!group.empty()) {
    return {false, "permission", error,
            "permission denied: read and write access needs the group " + group};
  }
  return {false, "permission", error, "permission denied"};
}

}  // namespace

std::vector<PortInfo> SystemPorts() { return posix::ListPortInfo(ListingTree()); }

ProbeResult ProbePort(const PortInfo& port) {
  const THandle h = os::CreateFileW(Utf8ToUtf16(port.devicePath));
  if (h == INVALID_HANDLE_VALUE) return Reason(port.devicePath);
  os::CloseHandle(h);
  return {true, "opens", 0, {}};
}

std::string LatencyNoteForDevice(const std::string& devicePath) {
  return LatencyNote(posix::IdentifyDevice(devicePath, ListingTree()));
}

}  // namespace velkor::cli
