/*
 * Tells on POSIX why a serial device does not open and which adapter is behind it. ProbePort opens
 * the device, asks for other holders and closes it; Reason turns an error from either step into a
 * state and a text, with AccessHint adding the group for permission errors. The last two functions
 * look the device up by path without opening it.
 */
#include <grp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "Ports.hpp"
#include "velkor/PortIdentity.hpp"
#include "velkor/PortNames.hpp"
#include "velkor/platform.hpp"

namespace velkor::cli {

namespace {

// getgrgid returns static storage that a later call may overwrite, hence the copy; a gid without a
// group entry gives "".
std::string GroupName(gid_t gid) {
  const group* g = getgrgid(gid);
  return g != nullptr ? g->gr_name : std::string();
}

// Who may open the device: "" when its group cannot be told.
std::string AccessHint(const std::string& device) {
  struct stat st {};
  // A failed stat, such as for a device just unplugged, also gives "".
  const std::string group = stat(device.c_str(), &st) == 0 ? GroupName(st.st_gid) : std::string();
  if (group == "dialout") {
    return "add yourself to the dialout group: sudo usermod -aG dialout $USER, then log in again";
  }
  if (!group.empty()) return "read and write access needs the group " + group;
  return "";
}

// Why a device did not open, and what to do about it.
ProbeResult Reason(const std::string& device, const OsError& error) {
  switch (error.code) {
    case ENOENT:
      return {false, "gone", error.code, "gone: the device is no longer there"};
    case EBUSY:
      return {false, "busy", error.code, "busy: " + error.text};
    case ENOTTY:
      return {false, "error", error.code, "not a serial device"};
    case EACCES:
    case EPERM:
      break;
    default:
      return {false, "error", error.code, error.text};
  }
  const std::string hint = AccessHint(device);
  return {false, "permission", error.code, "permission denied" + (hint.empty() ? "" : ": " + hint)};
}

}  // namespace

std::string OpenFailureHint(const std::string& devicePath, int code) {
  switch (code) {
    // Code 0 shares the advice for a missing device.
    case 0:
    case ENOENT:
      return "run velkor-loader ports to see which ports there are";
    case EACCES:
    case EPERM:
      return AccessHint(devicePath);
    default:
      return "";
  }
}

ProbeResult ProbePort(const PortInfo& port) {
  OsError error;
  const THandle h = os::OpenPort(PortId{0, port.devicePath}, error);
  if (h == INVALID_HANDLE_VALUE) return Reason(port.devicePath, error);
  // A successful open does not prove the port is free, so other holders are looked up too. One
  // port goes in, so the front entry is its answer, and a nonzero code there overrides the open.
  const OsError holder = os::FindOtherHolders({PortId{0, port.devicePath}}).front();
  // Closed before the holder is judged, so both returns below leave no handle open.
  os::CloseHandle(h);
  if (holder.code != 0) return Reason(port.devicePath, holder);
  return {true, "opens", 0, {}};
}

std::string LatencyNoteForDevice(const std::string& devicePath) {
  // Passing true asks for the timer's value even when it is low.
  return LatencyNote(posix::IdentifyDevice(devicePath, posix::ListingTree()), true);
}

std::optional<std::string> UsbSerialOfDevice(const std::string& devicePath) {
  std::string serial = posix::IdentifyDevice(devicePath, posix::ListingTree()).serial;
  // An empty serial becomes nullopt, which the result prints as null and not as "".
  if (serial.empty()) return std::nullopt;
  return serial;
}

}  // namespace velkor::cli
