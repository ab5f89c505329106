// SHA-256 (FIPS 180-4), so that a production line can name the one file it
// releases without the loader depending on a crypto library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace velkor::production {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();
  void Update(std::span<const std::uint8_t> bytes);
  // Ends the hash; the object must not be updated afterwards.
  Digest Finish();

 private:
  void Compress(const std::uint8_t* block);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;  // bytes hashed so far
};

// Lowercase hexadecimal, 64 characters.
std::string ToHex(const Sha256::Digest& digest);
std::string Sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace velkor::production
