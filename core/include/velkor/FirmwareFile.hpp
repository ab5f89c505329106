// The firmware image file: opened as an existing file for reading and
// writing (others may go on reading and writing it), sized, read once.
// It is never written. Once loaded, its size and its bytes are the ones
// read then, whatever happens to the file afterwards.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velkor {

class TFirmwareFile {
 public:
  TFirmwareFile() = default;
  TFirmwareFile(const TFirmwareFile&) = delete;
  TFirmwareFile& operator=(const TFirmwareFile&) = delete;
  ~TFirmwareFile() { Close(); }

  // False when the file is missing, a folder or not a plain file, read-only
  // for the caller (its own permission class has no write bit, whoever it
  // is), or cannot be opened for reading and writing. `path` is UTF-8.
  bool Open(const std::string& path);
  // Raises FileError when the size cannot be taken.
  std::int64_t Size();
  // Reads `count` bytes from offset 0; raises FileError unless all arrive.
  void ReadAll(std::uint8_t* into, std::int32_t count);
  // Reads the whole file into memory unless it is larger than `limit`
  // (false then, nothing read). Raises FileError.
  bool Load(std::int64_t limit);
  // Empty before a Load.
  std::span<const std::uint8_t> Loaded() const {
    return loaded_ ? std::span<const std::uint8_t>(*loaded_) : std::span<const std::uint8_t>();
  }
  void Close();
  bool IsOpen() const { return stream_.is_open(); }

 private:
  std::fstream stream_;
  std::optional<std::vector<std::uint8_t>> loaded_;
};

}  // namespace velkor
