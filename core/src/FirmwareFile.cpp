#include "velkor/FirmwareFile.hpp"

#include <filesystem>
#include <system_error>

#include "CallerAccess.hpp"
#include "velkor/Errors.hpp"

namespace velkor {

namespace fs = std::filesystem;

bool TFirmwareFile::Open(const std::string& path) {
  Close();
  if (path.empty()) return false;
  const fs::path p(std::u8string(path.begin(), path.end()));
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  // Only a plain file: a device or a pipe has no size and may block a read.
  if (ec || !fs::is_regular_file(st)) return false;
  // A file that is read-only for the caller is refused even where the caller
  // could write it regardless (root on POSIX).
  if (!CallerClassMayWrite(p, st.permissions())) return false;
  stream_.open(p, std::ios::in | std::ios::out | std::ios::binary);
  return stream_.is_open();
}

std::int64_t TFirmwareFile::Size() {
  stream_.clear();
  stream_.seekg(0, std::ios::end);
  const std::streamoff size = stream_.tellg();
  if (!stream_ || size < 0) throw FileError("I/O error: the file size cannot be read");
  return static_cast<std::int64_t>(size);
}

void TFirmwareFile::ReadAll(std::uint8_t* into, std::int32_t count) {
  stream_.clear();
  stream_.seekg(0, std::ios::beg);
  stream_.read(reinterpret_cast<char*>(into), count);
  if (!stream_ || stream_.gcount() != count) throw ReadBeyondEndError();
}

void TFirmwareFile::Close() {
  if (stream_.is_open()) stream_.close();
}

}  // namespace velkor
