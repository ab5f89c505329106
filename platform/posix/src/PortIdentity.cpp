#include "velkor/PortIdentity.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

namespace velkor::posix {

namespace fs = std::filesystem;

namespace {

// A by-id link to a by-path link to the node is two steps; more is a loop.
constexpr int kMaxLinkSteps = 16;
// A USB string descriptor holds at most 126 characters.
constexpr std::size_t kMaxAttribute = 512;

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// An attribute file's text without its line end; empty when it is missing.
std::string Attribute(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text(kMaxAttribute, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::optional<unsigned> Number(const std::string& text, int base) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
  if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

// idVendor and idProduct: four hex digits.
std::optional<std::uint16_t> UsbId(const std::string& text) {
  const auto value = text.size() == 4 ? Number(text, 16) : std::nullopt;
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::string LinkName(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  return ec ? std::string() : target.filename().string();
}

// The tty of sysfs that `devicePath` names, following links to it.
std::string TtyName(const std::string& devicePath, const DeviceTree& tree) {
  fs::path p = devicePath;
  for (int step = 0; step < kMaxLinkSteps; ++step) {
    const std::string name = p.filename().string();
    if (!name.empty() && name != "." && name != ".." && Exists(fs::path(tree.sysClassTty) / name)) {
      return name;
    }
    std::error_code ec;
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    p = (p.parent_path() / target).lexically_normal();
  }
  return {};
}

// The by-id link that leads to the tty, when udev made one.
std::string StablePath(const std::string& name, const DeviceTree& tree) {
  const fs::path dir = fs::path(tree.dev) / "serial" / "by-id";
  std::error_code ec;
  std::vector<fs::path> links;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    links.push_back(it->path());
  }
  std::sort(links.begin(), links.end());
  for (const fs::path& link : links) {
    if (LinkName(link) == name) return link.string();
  }
  return {};
}

bool Within(const fs::path& p, const fs::path& root) {
  const auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end() && q != p.end();
}

void ReadUsbDevice(const fs::path& dir, PortInfo& info) {
  info.vendorId = UsbId(Attribute(dir / "idVendor"));
  info.productId = UsbId(Attribute(dir / "idProduct"));
  info.manufacturer = Attribute(dir / "manufacturer");
  info.product = Attribute(dir / "product");
  info.serial = Attribute(dir / "serial");
}

PortInfo IdentifyTty(const std::string& name, const DeviceTree& tree) {
  PortInfo info;
  std::error_code ec;
  // A virtual console or a pseudo-terminal has no device behind it.
  const fs::path device = fs::canonical(fs::path(tree.sysClassTty) / name / "device", ec);
  if (ec) return info;
  info.kind = PortKind::BuiltinUart;
  info.driver = LinkName(device / "driver");
  const fs::path sysRoot = fs::weakly_canonical(tree.sys, ec);
  // Up from the tty's device: a usb-serial port, then the USB interface,
  // then the USB device (a CDC-ACM tty hangs straight off the interface).
  for (fs::path p = device; !ec && Within(p, sysRoot); p = p.parent_path()) {
    if (!info.interfaceNumber) {
      if (const auto number = Number(Attribute(p / "bInterfaceNumber"), 16)) {
        info.interfaceNumber = static_cast<int>(*number);
      }
    }
    if (Exists(p / "idVendor")) {
      info.kind = info.driver == "cdc_acm" || name.starts_with("ttyACM") ? PortKind::CdcAcm
                                                                         : PortKind::UsbAdapter;
      ReadUsbDevice(p, info);
      break;
    }
  }
  if (info.kind == PortKind::BuiltinUart) info.interfaceNumber.reset();
  if (info.driver == "ftdi_sio") {
    const fs::path file =
        fs::path(tree.sys) / "bus" / "usb-serial" / "devices" / name / "latency_timer";
    if (const auto ms = Number(Attribute(file), 10)) {
      info.latencyTimerMs = static_cast<int>(*ms);
      info.latencyTimerFile = file.string();
    }
  }
  info.stablePath = StablePath(name, tree);
  return info;
}

}  // namespace

PortInfo IdentifyDevice(const std::string& devicePath, const DeviceTree& tree) {
  const std::string name = TtyName(devicePath, tree);
  PortInfo info = name.empty() ? PortInfo{} : IdentifyTty(name, tree);
  info.devicePath = devicePath;
  return info;
}

DeviceTree ListingTree() {
  const char* root = std::getenv("VELKOR_TEST_DEVICE_ROOT");
  return root != nullptr && root[0] == '/' ? DeviceTree::UnderRoot(root) : DeviceTree{};
}

std::vector<PortInfo> ListPortInfo(const DeviceTree& tree) {
  std::vector<PortInfo> ports;
  for (const ComPortEntry& entry : ListComPorts(tree)) {
    PortInfo info = IdentifyDevice(entry.device, tree);
    info.comNumber = entry.number;
    info.fromLink = entry.fromLink;
    if (entry.fromLink && info.kind == PortKind::Unknown) info.kind = PortKind::Link;
    ports.push_back(std::move(info));
  }
  return ports;
}

}  // namespace velkor::posix
