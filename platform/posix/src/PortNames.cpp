/*
 * Maps COM numbers to device paths, one at a time in ResolveComPort or all together in
 * ListComPorts. Both ask the user's link folder first and the fixed scheme second, so a link
 * overrides the scheme's device of the same number. Under the Linux scheme a number falls into a
 * block of device names; under the macOS one it is a position in the sorted list of cu. devices.
 * Nothing is cached: each call reads the environment and the folders again.
 */
#include "velkor/PortNames.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

#include "Host.hpp"

namespace velkor::posix {

namespace {
// The fixed scheme: each kind of device owns a block of COM numbers.
struct Block {
  std::string_view prefix;
  int firstCom;
  int count;
};
// The blocks adjoin: COM 1-32, 33-64 and 65-255. Keep them in rising order, because ListComPorts
// takes the end of the last one as the highest number to try.
constexpr Block kLinuxBlocks[] = {
    {"ttyS", 1, 32},
    {"ttyUSB", 33, 32},
    {"ttyACM", 65, 191},
};

bool LinksOnly() {
  const char* map = std::getenv("VELKOR_PORT_MAP");
  return map != nullptr && std::string_view(map) == "links";
}

// lstat does not follow links, so a link whose target is gone still counts as existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Empty when the file is missing or holds no word.
std::string FirstWord(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  in >> word;
  return word;
}

// The active console may be listed as several names ("ttyS0 tty0").
std::vector<std::string> Consoles(const DeviceTree& tree) {
  // If this file cannot be read, the list stays empty and no device is held back as a console.
  std::ifstream in(tree.sysClassTty + "/console/active");
  std::vector<std::string> names;
  for (std::string name; in >> name;) names.push_back(name);
  return names;
}

// COM n named by the entry comN of the link folder: its target, or the
// entry itself when it is not a link (it then fails to open as a port).
std::optional<std::string> FromLink(const std::string& dir, int n) {
  if (dir.empty()) return std::nullopt;
  const std::string entry = dir + "/com" + std::to_string(n);
  struct stat st {};
  if (lstat(entry.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISLNK(st.st_mode)) return entry;
  std::string target(4096, '\0');
  const ssize_t len = readlink(entry.c_str(), target.data(), target.size());
  // A target that fills the whole buffer may have been cut short, so the entry's own path is
  // returned instead.
  if (len <= 0 || static_cast<std::size_t>(len) >= target.size()) return entry;
  target.resize(static_cast<std::size_t>(len));
  // A relative target counts from the link folder, not from the working directory.
  return target.starts_with('/') ? target : dir + "/" + target;
}

std::vector<std::string> MacDevices(const DeviceTree& tree) {
  std::vector<std::string> names;
  if (DIR* d = opendir(tree.dev.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (std::string_view(e->d_name).starts_with("cu.")) names.emplace_back(e->d_name);
    }
    closedir(d);
  }
  // readdir gives no fixed order, and a device's place in this list is its COM number. A new name
  // that sorts earlier moves the later ones up by one.
  std::sort(names.begin(), names.end());
  return names;
}

// The device of COM n under the fixed scheme, never the system console.
std::optional<std::string> FromScheme(int n, const DeviceTree& tree,
                                      const std::vector<std::string>& consoles,
                                      const std::vector<std::string>& macDevices) {
  std::string name;
  if (tree.scheme == DeviceTree::Scheme::MacOS) {
    if (n < 1 || static_cast<std::size_t>(n) > macDevices.size()) return std::nullopt;
    name = macDevices[static_cast<std::size_t>(n - 1)];
  } else {
    const auto block =
        std::find_if(std::begin(kLinuxBlocks), std::end(kLinuxBlocks),
                     [n](const Block& b) { return n >= b.firstCom && n < b.firstCom + b.count; });
    if (block == std::end(kLinuxBlocks)) return std::nullopt;
    // COM 35 lies in the block that starts at 33, so it becomes ttyUSB2.
    name = std::string(block->prefix) + std::to_string(n - block->firstCom);
    if (!Exists(tree.dev + "/" + name)) return std::nullopt;
    // A built-in UART name exists whether or not the hardware does.
    if (block->prefix == "ttyS") {
      // The driver reports type 0 for a UART it did not find; a missing type file is treated the
      // same.
      const std::string type = FirstWord(tree.sysClassTty + "/" + name + "/type");
      if (type.empty() || type == "0") return std::nullopt;
    }
  }
  if (std::find(consoles.begin(), consoles.end(), name) != consoles.end()) return std::nullopt;
  return tree.dev + "/" + name;
}

std::vector<std::string> SchemeDevices(const DeviceTree& tree) {
  return tree.scheme == DeviceTree::Scheme::MacOS ? MacDevices(tree) : std::vector<std::string>{};
}
}  // namespace

DeviceTree::Scheme DeviceTree::HostScheme() {
  return host::kIsMacOS ? Scheme::MacOS : Scheme::Linux;
}

// XDG_CONFIG_HOME counts only as an absolute path, otherwise HOME is tried under the same
// condition. An empty result turns the links off for both lookups.
std::string PortLinkDirectory() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/velkor-loader/ports";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/velkor-loader/ports";
  return {};
}

std::optional<std::string> ResolveComPort(int n, const DeviceTree& tree) {
  if (n < 1) return std::nullopt;
  // This comes before the LinksOnly test, so links work in either mode.
  if (auto linked = FromLink(PortLinkDirectory(), n)) return linked;
  if (LinksOnly()) return std::nullopt;
  return FromScheme(n, tree, Consoles(tree), SchemeDevices(tree));
}

std::vector<ComPortEntry> ListComPorts(const DeviceTree& tree) {
  std::map<int, ComPortEntry> ports;
  const std::string dir = PortLinkDirectory();
  if (DIR* d = dir.empty() ? nullptr : opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string_view name = e->d_name;
      // At most 12 characters leave nine digits, so the largest number is 999999999, which
      // std::stoi can hold in an int.
      if (!name.starts_with("com") || name.size() < 4 || name.size() > 12) continue;
      const std::string digits(name.substr(3));
      // A leading zero is refused because FromLink rebuilds the name from the number: com07 would
      // be looked up as com7.
      if (digits.find_first_not_of("0123456789") != std::string::npos || digits[0] == '0') continue;
      const int n = std::stoi(digits);
      if (auto device = FromLink(dir, n)) ports[n] = {n, *device, true};
    }
    closedir(d);
  }
  if (!LinksOnly()) {
    // Read once here and passed to each FromScheme call, so that the loop does not read them again
    // for every number.
    const std::vector<std::string> consoles = Consoles(tree);
    const std::vector<std::string> macDevices = SchemeDevices(tree);
    const Block& lastBlock = kLinuxBlocks[std::size(kLinuxBlocks) - 1];
    const int last = tree.scheme == DeviceTree::Scheme::MacOS
                         ? static_cast<int>(macDevices.size())
                         : lastBlock.firstCom + lastBlock.count - 1;
    for (int n = 1; n <= last; ++n) {
      // A number that a link has already taken keeps its link.
      if (ports.contains(n)) continue;
      if (auto device = FromScheme(n, tree, consoles, macDevices)) ports[n] = {n, *device, false};
    }
  }
  std::vector<ComPortEntry> list;
  // The map is ordered by its key, so the list comes out in rising COM number.
  for (auto& [n, entry] : ports) list.push_back(std::move(entry));
  return list;
}

}  // namespace velkor::posix
