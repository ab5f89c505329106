// What the command line learns of a firmware file without any port: why it
// cannot be opened, its size and digest, and which controllers it fits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Result.hpp"
#include "velkor/Protocol.hpp"

namespace velkor::production {

// The file as the update opens it: an existing plain file, for reading and
// writing. Only the head that any profile can use is kept.
struct FirmwareFacts {
  std::string path;
  std::int64_t size = 0;
  std::string sha256;
  std::vector<std::uint8_t> head;  // the first bytes, up to the largest firmware size

  // Larger than any firmware image: neither read nor hashed (sha256 empty).
  bool Oversized() const { return size > proto::kLargestFirmwareSize; }
  FileInfo Info() const { return {path, size, sha256}; }
};

// Nothing when the update would refuse to open it; `reason` then says why
// ("No such file or directory", "is a folder", ...). An oversized file is
// taken by its size alone, so a huge file costs no time.
std::optional<FirmwareFacts> ReadFirmwareFacts(const std::string& path, std::string& reason);
// The facts of the file `path` whose bytes, read once, are `bytes`.
FirmwareFacts FactsOf(const std::string& path, std::span<const std::uint8_t> bytes);
// Why the update cannot open the file.
std::string OpenFailureReason(const std::string& path);

// The transfer at each line rate, from the characters on the wire (10 bits
// each) and the protocol's pauses; the controller's turnaround is left out.
struct TransferEstimate {
  std::int32_t transferEnd = 0;  // after the trim of the erased tail
  std::int32_t blocksPerMcu = 0;
  std::array<double, proto::kProbeRates.size()> seconds{};  // in kProbeRates order
};
TransferEstimate EstimateTransfer(const proto::ProfileRow& row,
                                  const std::vector<std::uint8_t>& image);

// The controller codes from 0 to 255 that fold to `folded`.
std::vector<int> ControllerCodesOf(int folded);
// "2, 3, 26" or "32 to 47"
std::string CodeList(const std::vector<int>& codes);

}  // namespace velkor::production
