// What the command line learns of a firmware file before any port.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "FirmwareFacts.hpp"
#include "velkor/testing/TempDir.hpp"

namespace velkor::production {
namespace {

// Every byte this process has read so far, by any read call; nothing where
// the system keeps no count.
std::optional<std::uint64_t> BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

// A file larger than any image is refused by its size: neither read nor
// hashed, whatever its size costs to read.
TEST(FirmwareFacts, OversizedFileIsTakenByItsSizeAlone) {
  testing::TempDir dir;
  const std::filesystem::path huge = dir.Path() / "huge.vkr";
  { std::ofstream(huge, std::ios::binary).put('x'); }
  constexpr std::uintmax_t kSize = std::uintmax_t{1} << 30;
  std::filesystem::resize_file(huge, kSize);  // sparse: costs no disk
  const auto before = BytesRead();
  if (!before) GTEST_SKIP() << "this system counts no bytes read";
  std::string reason;
  const auto facts = ReadFirmwareFacts(huge.string(), reason);
  const auto after = BytesRead();
  ASSERT_TRUE(facts) << reason;
  EXPECT_TRUE(facts->Oversized());
  EXPECT_EQ(facts->size, static_cast<std::int64_t>(kSize));
  EXPECT_EQ(facts->sha256, "");
  ASSERT_TRUE(after);
  EXPECT_LT(*after - *before, std::uint64_t{proto::kLargestFirmwareSize}) << "the file was read";
}

}  // namespace
}  // namespace velkor::production
