// velkor-wire-check: the Linux side of the Windows wire-paced update tests.
//   velkor-wire-check image CODE ERASE_FROM FILE
//     writes a sample firmware file for CODE, erased (0xFF) from ERASE_FROM
//     on (0: not at all) except for its code byte.
//   velkor-wire-check verify CODE FILE IMAGE TIMING
//     waits up to 10 s for velkor-sim's IMAGE to hold what FILE programs,
//     then judges the line as velkor-sim's --timing-out log saw it: after
//     every 64-character slice of a sliced family the host stays silent for
//     its 100 ms pause.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "velkor/ControllerModel.hpp"

namespace {

std::vector<std::uint8_t> ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int MakeFile(int code, int eraseFrom, const char* path) {
  const auto profile = velkor::sim::LookUpProfile(code);
  std::vector<std::uint8_t> image = velkor::sim::MakeSampleImage(code);
  if (!profile || image.empty()) {
    std::fprintf(stderr, "velkor-wire-check: no profile for code %d\n", code);
    return 2;
  }
  for (int i = eraseFrom; eraseFrom > 0 && i < static_cast<int>(image.size()); ++i) {
    if (i != profile->idOffset) image[static_cast<std::size_t>(i)] = 0xFF;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()),
            static_cast<std::streamsize>(image.size()));
  return out ? 0 : 1;
}

struct Chunk {
  long long atUs;
  long long bytes;
  long long baud;
};

// The host's bursts as the far end's line carries them: a read that starts
// within 2 ms of the line falling idle continues the burst before it.
struct Burst {
  long long startUs;
  long long endUs;
  long long chars;
};

std::vector<Burst> Bursts(const std::vector<Chunk>& chunks) {
  std::vector<Burst> bursts;
  for (const Chunk& c : chunks) {
    const long long charUs = c.baud > 0 ? (10'000'000 + c.baud - 1) / c.baud : 0;
    if (!bursts.empty() && c.atUs <= bursts.back().endUs + 2000) {
      Burst& b = bursts.back();
      b.endUs = std::max(b.endUs, c.atUs) + c.bytes * charUs;
      b.chars += c.bytes;
    } else {
      bursts.push_back({c.atUs, c.atUs + c.bytes * charUs, c.bytes});
    }
  }
  return bursts;
}

int JudgeSilences(const char* timingPath) {
  std::ifstream in(timingPath);
  std::vector<Chunk> chunks;
  Chunk c{};
  while (in >> c.atUs >> c.bytes >> c.baud) chunks.push_back(c);
  const std::vector<Burst> bursts = Bursts(chunks);
  std::vector<long long> silences;
  for (std::size_t i = 0; i + 1 < bursts.size(); ++i) {
    if (bursts[i].chars == 64) silences.push_back(bursts[i + 1].startUs - bursts[i].endUs);
  }
  if (silences.size() < 16) {
    std::fprintf(stderr, "velkor-wire-check: %zu slices in %zu reads, not a block's 16\n",
                 silences.size(), chunks.size());
    return 1;
  }
  std::vector<long long> sorted = silences;
  std::sort(sorted.begin(), sorted.end());
  const long long shortest = sorted.front();
  const long long median = sorted[sorted.size() / 2];
  std::printf("silence after %zu slices: shortest %lld us, median %lld us\n", sorted.size(),
              shortest, median);
  // A write that returned before its characters had left would leave about
  // 33 ms (100 ms less a 64-character slice's 67 ms at 9600). The margin
  // below 100 ms is for a busy machine's late reads.
  if (median < 97'000 || shortest < 70'000) {
    std::fprintf(stderr, "velkor-wire-check: the pause after a slice is not silence\n");
    return 1;
  }
  return 0;
}

int Verify(int code, const char* filePath, const char* imagePath, const char* timingPath) {
  const auto expected = velkor::sim::ExpectedImage(ReadAll(filePath), code);
  if (expected.empty()) {
    std::fprintf(stderr, "velkor-wire-check: %s is no file for code %d\n", filePath, code);
    return 2;
  }
  // velkor-sim writes the image once the end request is in, which can be
  // after the loader has exited.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadAll(imagePath) != expected) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "velkor-wire-check: %s does not hold the programmed image\n", imagePath);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const int family = velkor::sim::LookUpProfile(code)->family;
  const bool sliced = family == 6 || family == 7 || family == 8;
  return sliced ? JudgeSilences(timingPath) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "image" && argc == 5)
    return MakeFile(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  if (verb == "verify" && argc == 6) return Verify(std::atoi(argv[2]), argv[3], argv[4], argv[5]);
  std::fprintf(stderr,
               "usage: velkor-wire-check image CODE ERASE_FROM FILE\n"
               "       velkor-wire-check verify CODE FILE IMAGE TIMING\n");
  return 2;
}
