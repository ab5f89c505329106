// A folder of the test's own in the system's temp folder, and whole-file
// reads and writes for what the tests put there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::testing {

std::vector<std::uint8_t> ReadFileBytes(const std::filesystem::path& path);
// Creates or replaces the file.
void WriteFileBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// Removed with everything in it at the end of its scope, also when a test
// took away the owner's permissions on it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // `name` inside the folder, as the file-name text the loader is given.
  std::string Path(std::string_view name) const;
  // Writes `bytes` to `name` inside the folder; returns Path(name).
  std::string Write(std::string_view name, const std::vector<std::uint8_t>& bytes) const;

 private:
  std::filesystem::path path_;
};

}  // namespace velkor::testing
