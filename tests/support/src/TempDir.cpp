/*
 * Gives a test a folder of its own that is deleted with the object, and helpers that read and
 * write whole files as bytes. Write puts a file into that folder and returns its full path, ready
 * to pass to a program.
 */
#include "velkor/testing/TempDir.hpp"

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace velkor::testing {

namespace fs = std::filesystem;

std::vector<std::uint8_t> ReadFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFileBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a full disk may show only here; the check must come after it.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A random name, created only if nobody has it yet, so parallel test
// programs never share a folder (mkdtemp does not exist on Windows).
TempDir::TempDir() {
  std::random_device rd;
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = base / ("velkor-test-" + std::to_string(rd()) + std::to_string(rd()));
    // False means the name already exists, and another is tried.
    if (fs::create_directory(candidate)) {
      path_ = std::move(candidate);
      return;
    }
  }
  throw std::runtime_error("no free temporary folder in " + base.string());
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken away the folder's write permission, which would stop the removal. The
  // error_code overloads keep the destructor from throwing.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

std::string TempDir::Path(std::string_view name) const { return (path_ / name).string(); }

std::string TempDir::Write(std::string_view name, const std::vector<std::uint8_t>& bytes) const {
  WriteFileBytes(path_ / name, bytes);
  return Path(name);
}

}  // namespace velkor::testing
