// One unit's update as the line-wide table holds it: the station's local
// record, under the names the local file uses, with the station's name as
// its host.
#pragma once

#include <optional>
#include <string>

namespace velkor::line {

struct LineRow {
  std::string id;       // a UUID made by the station, "123e4567-e89b-42d3-a456-426614174000"
  std::string host;     // the station's name
  std::string started;  // the update's start, "2026-12-21T03:04:05.123Z"
  std::string port;     // as the loader named it: "COM7" or a device path
  std::optional<std::string> devicePath;
  std::optional<std::string> usbSerial;
  std::optional<int> controllerCode;
  std::optional<int> family;
  std::optional<int> mcuCount;
  std::optional<std::string> version;
  std::optional<std::string> filePath;
  std::optional<std::string> fileSha256;
  // The file's signature: its key id, whether it was trusted (none for a
  // file without a signature), its trusted comment.
  std::optional<std::string> fileSignatureKeyId;
  std::optional<bool> fileSignatureTrusted;
  std::optional<std::string> fileSignatureTrustedComment;
  bool fileUnsignedAllowed = false;
  std::string outcome;  // the outcome's stable name: "updated", "transfer_failed_checksum" ...
  double durationS = 0;

  bool operator==(const LineRow&) const = default;
};

}  // namespace velkor::line
