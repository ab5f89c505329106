#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Console.hpp"
#include "ExitStatus.hpp"
#include "Ports.hpp"
#include "velkor/ComPort.hpp"
#include "velkor/PortNames.hpp"
#include "velkor/platform.hpp"

namespace velkor::cli {

namespace {

std::string GroupName(gid_t gid) {
  const group* g = getgrgid(gid);
  return g != nullptr ? g->gr_name : std::string();
}

// Why a port that did not open cannot be used, and what to do about it.
std::string Reason(const std::string& device) {
  struct stat st {};
  if (stat(device.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISCHR(st.st_mode)) return "not a serial device";
  if (access(device.c_str(), R_OK | W_OK) == 0) return "in use by another program";
  if (errno != EACCES) return std::strerror(errno);
  const std::string group = GroupName(st.st_gid);
  if (group == "dialout") {
    return "permission denied: add yourself to the dialout group: "
           "sudo usermod -aG dialout $USER, then log in again";
  }
  if (!group.empty()) return "permission denied: read and write access needs the group " + group;
  return "permission denied";
}

}  // namespace

int ListPorts(std::FILE* out) {
  const auto entries = posix::ListComPorts();
  if (entries.empty()) {
    std::fprintf(out, "No COM ports found.\n");
    return kOk;
  }
  for (const auto& entry : entries) {
    if (Interrupted()) return kInterrupted + InterruptSignal();
    OsError error;
    const THandle h = os::OpenPort(PortId{entry.number, {}}, error);
    std::string state;
    if (h != INVALID_HANDLE_VALUE) {
      os::CloseHandle(h);
      state = "available";
    } else {
      state = Reason(entry.device);
    }
    const std::string name = "COM" + std::to_string(entry.number);
    const std::string device = entry.device + (entry.fromLink ? " (link)" : "");
    std::fprintf(out, "%-7s %-28s %s\n", name.c_str(), device.c_str(), state.c_str());
  }
  std::fflush(out);
  return kOk;
}

}  // namespace velkor::cli
