#include "velkor/FirmwareFile.hpp"

#include <algorithm>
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
  if (loaded_) return static_cast<std::int64_t>(loaded_->size());
  stream_.clear();
  stream_.seekg(0, std::ios::end);
  const std::streamoff size = stream_.tellg();
  if (!stream_ || size < 0) throw FileError("I/O error: the file size cannot be read");
  return static_cast<std::int64_t>(size);
}

void TFirmwareFile::ReadAll(std::uint8_t* into, std::int32_t count) {
  if (loaded_) {
    if (count < 0 || static_cast<std::size_t>(count) > loaded_->size()) throw ReadBeyondEndError();
    std::copy_n(loaded_->begin(), count, into);
    return;
  }
  stream_.clear();
  stream_.seekg(0, std::ios::beg);
  stream_.read(reinterpret_cast<char*>(into), count);
  if (!stream_ || stream_.gcount() != count) throw ReadBeyondEndError();
}

bool TFirmwareFile::Load(std::int64_t limit) {
  const std::int64_t size = Size();
  if (size > limit) return false;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  ReadAll(bytes.data(), static_cast<std::int32_t>(size));
  // A file that grew meanwhile is taken as far as it was sized.
  loaded_ = std::move(bytes);
  return true;
}

void TFirmwareFile::Close() {
  if (stream_.is_open()) stream_.close();
  loaded_.reset();
}

}  // namespace velkor
