/*
 * Gathers what can be told about a firmware file and its transfer without sending anything.
 * ReadFirmwareFacts opens and loads the file and passes the bytes to FactsOf, or asks
 * OpenFailureReason for a text when opening fails. EstimateTransfer works out the time at each
 * probe rate from the plan for an image, and ControllerCodesOf feeds CodeList with the ascending
 * codes it needs.
 */
#include "FirmwareFacts.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "Sha256.hpp"
#include "velkor/Errors.hpp"
#include "velkor/FirmwareFile.hpp"

namespace velkor::production {

namespace {

namespace fs = std::filesystem;

constexpr auto kLargestFirmware = static_cast<std::size_t>(proto::kLargestFirmwareSize);

// Going through u8string marks the bytes as UTF-8; a plain std::string would be read in the native
// narrow encoding, which on Windows need not be UTF-8.
fs::path PathOf(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

// TFirmwareFile keeps its reasons to itself; the same tests in the same order.
std::string OpenFailureReason(const std::string& path) {
  if (path.empty()) return "no file name";
  std::error_code ec;
  const fs::file_status st = fs::status(PathOf(path), ec);
  if (ec) return ec.message();
  if (fs::is_directory(st)) return "is a folder";
  if (!fs::is_regular_file(st)) return "is not a plain file";
  constexpr fs::perms kWrite =
      fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  // Only a file with no write bit at all stops here; one that others may write but this user may
  // not gets its reason from the probe below.
  if ((st.permissions() & kWrite) == fs::perms::none) {
    return "is read-only (the file is opened for reading and writing)";
  }
  // Cleared first so that an older error is not reported as this one. Opening with in and out but
  // no trunc neither creates the file nor empties it.
  errno = 0;
  std::fstream probe(PathOf(path), std::ios::in | std::ios::out | std::ios::binary);
  const int error = errno;
  if (!probe.is_open() && error != 0) {
    return std::string(std::strerror(error)) + " (the file is opened for reading and writing)";
  }
  return "cannot be opened for reading and writing";
}

std::optional<FirmwareFacts> ReadFirmwareFacts(const std::string& path, std::string& reason) {
  TFirmwareFile file;
  if (!file.Open(path)) {
    reason = OpenFailureReason(path);
    return std::nullopt;
  }
  try {
    // When Load returns false, the facts carry only path and size, with no digest or head filled
    // in.
    if (file.Load(proto::kLargestFirmwareSize)) return FactsOf(path, file.Loaded());
    FirmwareFacts facts;
    facts.path = path;
    facts.size = file.Size();
    return facts;
  } catch (const FileError&) {
    reason = "cannot be read";
    return std::nullopt;
  }
}

FirmwareFacts FactsOf(const std::string& path, std::span<const std::uint8_t> bytes) {
  FirmwareFacts facts;
  facts.path = path;
  facts.size = static_cast<std::int64_t>(bytes.size());
  Sha256 hash;
  hash.Update(bytes);
  facts.sha256 = ToHex(hash.Finish());
  // The head is capped at kLargestFirmware, while size and digest cover all the bytes.
  facts.head.assign(bytes.begin(),
                    bytes.begin() + static_cast<long>(std::min(bytes.size(), kLargestFirmware)));
  return facts;
}

TransferEstimate EstimateTransfer(const proto::ProfileRow& row,
                                  const std::vector<std::uint8_t>& image) {
  const proto::FamilyRow& fs = *proto::FindFamily(row.family);
  // The transfer's own plan, so the estimate sends what it would.
  const proto::ProgramPlan plan =
      proto::PlanProgram(row.programStart, row.programEnd, fs, image.data());
  TransferEstimate estimate;
  estimate.transferEnd = plan.end;
  estimate.blocksPerMcu = plan.blocks;

  // Per MCU: start request and its answer, sync, program request and its
  // answer, the blocks with their replies, the end request.
  const double requestChars = static_cast<double>(
      proto::StartRequest(1).size() + proto::kStartReplyLength + proto::kSync.size() +
      proto::ProgramRequest(1).size() + proto::kProgramReplyLength + proto::kEnd.size());
  const double blockChars = 2.0 * fs.blockSize + fs.replyLength;
  const double chars = requestChars + blockChars * estimate.blocksPerMcu;
  const double pauseMs =
      2.0 * proto::kSyncPause.ms + proto::kProgramSettlePause.ms +
      static_cast<double>(estimate.blocksPerMcu) * fs.slices * proto::kSlicePause.ms;
  for (std::size_t i = 0; i < proto::kProbeRates.size(); ++i) {
    // At a rate of 9600, for example, 960 characters take one second.
    const double wire = chars * 10.0 / proto::kProbeRates[i];
    // Wire time and pauses repeat for each MCU, but the closing pause is added once.
    estimate.seconds[i] =
        row.mcuCount * (wire + pauseMs / 1000.0) + proto::kTransferEndPause.ms / 1000.0;
  }
  return estimate;
}

// Inverts Fold by trying each code from 0 to 255, since several may fold to one value; the result
// is empty when none does.
std::vector<int> ControllerCodesOf(int folded) {
  std::vector<int> codes;
  for (int c = 0; c <= 255; ++c) {
    if (proto::Fold(proto::kControllerFolding, c) == folded) codes.push_back(c);
  }
  return codes;
}

std::string CodeList(const std::vector<int>& codes) {
  std::string text;
  // Each pass takes one run of consecutive codes, from i to j. Only runs of three or more are
  // shortened: 3, 4, 5, 9, 10, 12 becomes "3 to 5, 9, 10, 12".
  for (std::size_t i = 0; i < codes.size();) {
    std::size_t j = i;
    while (j + 1 < codes.size() && codes[j + 1] == codes[j] + 1) ++j;
    if (!text.empty()) text += ", ";
    text += std::to_string(codes[i]);
    if (j >= i + 2) {
      text += " to " + std::to_string(codes[j]);
    } else if (j == i + 1) {
      text += ", " + std::to_string(codes[j]);
    }
    i = j + 1;
  }
  return text;
}

}  // namespace velkor::production
