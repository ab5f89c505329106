// One unit's update as the line-wide table holds it: the station's local
// record plus the id the station gave it and the station's name.
#pragma once

#include <optional>
#include <string>

namespace velkor::line {

struct LineRow {
  std::string id;       // a UUID made by the station, "123e4567-e89b-42d3-a456-426614174000"
  std::string station;  // the station's name
  std::string timeUtc;  // the update's start, "2026-12-21T03:04:05.123Z"
  std::string port;     // as the loader named it: "COM7" or a device path
  std::optional<std::string> devicePath;
  std::optional<std::string> usbSerial;
  std::optional<int> controllerCode;
  std::optional<int> family;
  std::optional<int> mcuCount;
  std::optional<std::string> appVersion;
  std::optional<std::string> fileName;
  std::optional<std::string> fileSha256;
  std::string outcome;  // the outcome's stable name: "updated", "transfer_failed_checksum" ...
  double durationS = 0;

  bool operator==(const LineRow&) const = default;
};

}  // namespace velkor::line
