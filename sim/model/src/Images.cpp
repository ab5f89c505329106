// Sample firmware files and the image a controller must hold after taking
// one, worked out from the controller's own layout.
#include <algorithm>
#include <cstddef>

#include "velkor/ControllerModel.hpp"

namespace velkor::sim {
namespace {

// Small and the same on every platform, unlike the standard distributions.
class XorShift {
 public:
  explicit XorShift(std::uint32_t seed) : state_(seed == 0 ? 0x9E3779B9u : seed) {}
  std::uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  std::uint8_t Byte() { return static_cast<std::uint8_t>(Next() >> 24); }

 private:
  std::uint32_t state_;
};

// The erased tail is looked at kRun bytes at a time, each run read whole.
constexpr int kRun = 64;
bool Erased(const std::uint8_t* run) {
  std::uint8_t all = 0xFF;
  for (int i = 0; i < kRun; ++i) all &= run[i];
  return all == 0xFF;
}

}  // namespace

std::vector<std::uint8_t> MakeSampleImage(int controllerCode, std::uint32_t seed) {
  const auto p = LookUpProfile(controllerCode);
  if (!p) return {};
  XorShift rng(seed * 2654435761u + static_cast<std::uint32_t>(controllerCode));
  std::vector<std::uint8_t> image(static_cast<std::size_t>(p->firmwareSize), 0xFF);

  // A header of little-endian vector words below the programmed range.
  for (int i = 0; i + 1 < p->programStart && i < 0x100; i += 2) {
    image[static_cast<std::size_t>(i)] = rng.Byte();
    image[static_cast<std::size_t>(i + 1)] = static_cast<std::uint8_t>(rng.Byte() & 0x3F);
  }

  // Code of a few KiB, with the odd erased byte and a short erased gap, so
  // that family 1's substitution and whole erased blocks both occur. Its
  // length is no multiple of 16, so the last block is always padded.
  int length = 3400 + static_cast<int>(rng.Next() % 1200);
  if (length % 16 == 0) ++length;
  const int gapAt = length / 3;
  for (int i = 0; i < length; ++i) {
    std::uint8_t b = rng.Byte();
    if (i >= gapAt && i < gapAt + 40) b = 0xFF;
    if (rng.Next() % 23 == 0) b = 0xFF;
    image[static_cast<std::size_t>(p->programStart + i)] = b;
  }
  image[static_cast<std::size_t>(p->programStart + length - 1)] = 0x5A;

  // Loaded but never sent: calibration data past the programmed range.
  for (int i = p->programEnd; i < p->firmwareSize; ++i) {
    image[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i & 0x7F);
  }

  image[static_cast<std::size_t>(p->idOffset)] = *FileCodeFor(controllerCode);
  // Where the code byte lies inside the range (near its end), a build stamp
  // follows it and the erased tail starts after that.
  if (p->idOffset >= p->programStart && p->idOffset < p->programEnd) {
    for (int i = 1; i <= 3 && p->idOffset + i < p->programEnd; ++i) {
      image[static_cast<std::size_t>(p->idOffset + i)] = static_cast<std::uint8_t>(0x10 * i + 1);
    }
  }
  return image;
}

std::vector<std::uint8_t> ExpectedImage(const std::vector<std::uint8_t>& file, int controllerCode) {
  const auto p = LookUpProfile(controllerCode);
  if (!p || file.size() != static_cast<std::size_t>(p->firmwareSize)) return {};
  std::vector<std::uint8_t> image(file.size(), 0xFF);
  int end = p->programEnd;
  while (end >= kRun && Erased(&file[static_cast<std::size_t>(end - kRun)])) end -= kRun;
  while (end > 0 && file[static_cast<std::size_t>(end - 1)] == 0xFF) --end;
  end = (end + p->blockSize - 1) / p->blockSize * p->blockSize;
  // The first block goes out even when the range is blank.
  if (end <= p->programStart) end = p->programStart + p->blockSize;
  const auto from = static_cast<std::ptrdiff_t>(p->programStart);
  std::copy(file.begin() + from, file.begin() + end, image.begin() + from);
  if (p->family == 1) {
    for (int i = p->programStart | 1; i < end; i += 2) {
      if (image[static_cast<std::size_t>(i)] == 0xFF) image[static_cast<std::size_t>(i)] = 0x3F;
    }
  }
  return image;
}

}  // namespace velkor::sim
