/*
 * Merges three sources into one map keyed by COM number: the Ports device class, the COM port
 * interface and the registry's SERIALCOMM names. The first source to name a number wins, so the
 * two SetupAPI passes, which bring texts and USB ids, come before the registry pass, which adds
 * only a number. For each device, PortName gives the key, and ReadUsbIds must run before
 * PortKindOf, which takes the vendor id as evidence of USB. The map's order leaves the list sorted
 * by number. A failed system call leaves a text empty or a port out; the caller gets no error.
 */
#include "velkor/Win32Ports.hpp"

#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "WindowsApi.hpp"
// After windows.h, which they build on.
#include <cfgmgr32.h>
#include <setupapi.h>

namespace velkor::win32 {

namespace {

// The Ports device class and the COM port device interface.
constexpr GUID kPortsClass = {
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr GUID kComPortInterface = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
// A device instance id is at most 200 characters.
constexpr DWORD kMaxId = 512;
// A USB device's own parents are its hub and the host controller.
constexpr int kMaxParents = 3;

std::string Utf8(const std::wstring& text) {
  // WideCharToMultiByte rejects a length of 0, so an empty text returns here. Below, the first
  // call measures and the second fills; with an explicit length no terminator is counted.
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

std::wstring Upper(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(towupper(c));
  return text;
}

// Changes only a to z, whatever the locale, so the bytes of other UTF-8 characters stay as they
// are.
std::string UpperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// The four hex digits after `tag` ("VID_0403"), in an upper-case id.
std::optional<std::uint16_t> HexAfter(const std::string& id, std::string_view tag) {
  const std::size_t at = id.find(tag);
  // "USB\VID_0403" just fits: the tag is at 4, and 4 + 4 + 4 is the length, 12. An id cut off at
  // "VID_04" gives nothing.
  if (at == std::string::npos || at + tag.size() + 4 > id.size()) return std::nullopt;
  std::uint16_t value = 0;
  for (std::size_t i = at + tag.size(); i < at + tag.size() + 4; ++i) {
    const char c = id[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return std::nullopt;
    // "0403" goes 0, 4, 0x40, 0x403; four digits cannot overflow 16 bits.
    value = static_cast<std::uint16_t>(value * 16 + digit);
  }
  return value;
}

// 7 for "COM7" (any case); nothing for other names ("LPT1", "COM0").
std::optional<std::int64_t> ComNumber(const std::wstring& name) {
  const std::wstring upper = Upper(name);
  // Four to six characters leave one to three digits, and no leading zero means each number has a
  // single spelling.
  if (upper.size() < 4 || upper.size() > 6 || upper.compare(0, 3, L"COM") != 0 ||
      upper[3] == L'0') {
    return std::nullopt;
  }
  std::int64_t n = 0;
  for (std::size_t i = 3; i < upper.size(); ++i) {
    if (upper[i] < L'0' || upper[i] > L'9') return std::nullopt;
    n = n * 10 + (upper[i] - L'0');
  }
  if (n > 255) return std::nullopt;
  return n;
}

// A text property of a device; the first string of a multi-string one.
std::wstring Property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
  // Zeroed, and the call is told of one character less, so the text is terminated even if the
  // registry data is not. A longer property makes the call fail and reads as empty.
  wchar_t buf[kMaxId] = {};
  DWORD type = 0;
  if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type,
                                         reinterpret_cast<BYTE*>(buf), sizeof buf - sizeof(wchar_t),
                                         nullptr)) {
    return {};
  }
  return (type == REG_SZ || type == REG_MULTI_SZ) ? std::wstring(buf) : std::wstring();
}

// The PortName value of the device's hardware key: "COM7".
std::wstring PortName(HDEVINFO set, SP_DEVINFO_DATA& device) {
  HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  // This call reports failure as INVALID_HANDLE_VALUE, not as null.
  if (key == INVALID_HANDLE_VALUE) return {};
  wchar_t buf[64] = {};
  DWORD size = sizeof buf - sizeof(wchar_t);
  DWORD type = 0;
  const LONG status =
      RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  return status == ERROR_SUCCESS && type == REG_SZ ? std::wstring(buf) : std::wstring();
}

std::wstring InstanceId(DEVINST instance) {
  wchar_t buf[kMaxId] = {};
  return CM_Get_Device_IDW(instance, buf, kMaxId - 1, 0) == CR_SUCCESS ? std::wstring(buf)
                                                                       : std::wstring();
}

// The instance ids of the device and its parents, nearest first.
std::vector<std::string> InstanceIds(DEVINST instance) {
  std::vector<std::string> ids;
  // Level 0 is the device itself, so at most four ids result. An id that cannot be read stays in
  // the list as an empty string, which matches nothing in ReadUsbIds.
  for (int level = 0; level <= kMaxParents; ++level) {
    ids.push_back(Utf8(InstanceId(instance)));
    DEVINST parent = 0;
    if (CM_Get_Parent(&parent, instance, 0) != CR_SUCCESS) break;
    instance = parent;
  }
  return ids;
}

void AddDevices(const GUID& guid, DWORD flags, std::map<std::int64_t, PortInfo>& ports) {
  HDEVINFO set = SetupDiGetClassDevsW(&guid, nullptr, nullptr, flags | DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return;
  SP_DEVINFO_DATA device{};
  // SetupDiEnumDeviceInfo fails unless the size is set beforehand.
  device.cbSize = sizeof device;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
    const auto n = ComNumber(PortName(set, device));
    // Printer ports share the Ports class; their "LPT1" has no COM number and is passed over here.
    if (!n || ports.contains(*n)) continue;
    PortInfo info;
    info.comNumber = *n;
    info.description = Utf8(Property(set, device, SPDRP_FRIENDLYNAME));
    info.manufacturer = Utf8(Property(set, device, SPDRP_MFG));
    info.driver = Utf8(Property(set, device, SPDRP_SERVICE));
    ReadUsbIds(InstanceIds(device.DevInst), info);
    info.kind = PortKindOf(Utf8(Property(set, device, SPDRP_HARDWAREID)), info.driver,
                           info.vendorId.has_value());
    ports[*n] = std::move(info);
  }
  SetupDiDestroyDeviceInfoList(set);
}

// The COM names every serial driver registers for its present ports
// (serial, usbser, a vendor's virtual COM port driver alike).
std::vector<std::wstring> RegisteredComNames() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return {};
  }
  std::vector<std::wstring> names;
  for (DWORD i = 0;; ++i) {
    wchar_t value[256] = {};
    // This size counts characters, the data's counts bytes. RegEnumValueW overwrites both, so they
    // are set anew for each entry.
    DWORD valueSize = std::size(value);
    wchar_t data[64] = {};
    DWORD dataSize = sizeof data - sizeof(wchar_t);
    DWORD type = 0;
    const LONG status = RegEnumValueW(key, i, value, &valueSize, nullptr, &type,
                                      reinterpret_cast<BYTE*>(data), &dataSize);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status == ERROR_SUCCESS && type == REG_SZ) names.emplace_back(data);
  }
  RegCloseKey(key);
  return names;
}

}  // namespace

void ReadUsbIds(const std::vector<std::string>& instanceIds, PortInfo& info) {
  for (const std::string& original : instanceIds) {
    const std::string id = UpperAscii(original);
    // Once a vendor id is found, ids further up, such as a hub's, cannot replace it or the product
    // id.
    if (!info.vendorId) {
      info.vendorId = HexAfter(id, "VID_");
      info.productId = HexAfter(id, "PID_");
    }
    // The USB device itself, not one interface of a composite device.
    if (id.starts_with("USB\\") && id.find("&MI_") == std::string::npos) {
      // Cut from the original id, since the upper-case copy would change a serial number with
      // small letters. "USB\VID_0403&PID_6001\Ab12" gives "Ab12".
      const std::string last = original.substr(original.find_last_of('\\') + 1);
      if (last.find('&') == std::string::npos) info.serial = last;
      return;
    }
  }
}

PortKind PortKindOf(std::string_view hardwareId, std::string_view service, bool usbIds) {
  const std::string id = UpperAscii(hardwareId);
  // Tested before the USB ids, which such a device has as well and which would make it a
  // UsbAdapter.
  if (UpperAscii(service) == "USBSER") return PortKind::CdcAcm;
  if (usbIds || id.starts_with("USB\\") || id.starts_with("FTDIBUS\\")) return PortKind::UsbAdapter;
  if (id.starts_with("ACPI\\") || id.find("PNP0501") != std::string::npos) {
    return PortKind::BuiltinUart;
  }
  return PortKind::Unknown;
}

std::vector<PortInfo> ListComPorts() {
  std::map<std::int64_t, PortInfo> ports;
  AddDevices(kPortsClass, 0, ports);
  AddDevices(kComPortInterface, DIGCF_DEVICEINTERFACE, ports);
  for (const std::wstring& name : RegisteredComNames()) {
    const auto n = ComNumber(name);
    // A name known only from the registry gets no description, ids or kind from here.
    if (n && !ports.contains(*n)) ports[*n].comNumber = *n;
  }
  std::vector<PortInfo> list;
  for (auto& [n, info] : ports) {
    // Without the device prefix, CreateFileW opens only COM1 to COM9 by name.
    info.devicePath = "\\\\.\\COM" + std::to_string(n);
    list.push_back(std::move(info));
  }
  return list;
}

}  // namespace velkor::win32
