// What checking a firmware file's signature costs an update: a 64 KB image
// signed by the real minisign, in both forms, checked as the update checks
// it (the signature file read and parsed, the image hashed or not, both
// signatures verified). Target: at most 5 ms. Not a test:
// `velkor_signature_bench [--oneshot]`.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Cases.hpp"
#include "TrustedKeys.hpp"
#include "velkor/testing/TempDir.hpp"

namespace velkor {
namespace {

constexpr std::size_t kImageSize = 64 * 1024;
constexpr int kRuns = 50;

// The key pair and the two signed images, made once.
struct Signed {
  testing::TempDir dir;
  std::vector<std::uint8_t> image;
  production::SignaturePolicy policy;

  Signed() : image(kImageSize) {
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const std::string d = "'" + dir.Path().string() + "'";
    Run("minisign -G -W -p " + d + "/k.pub -s " + d + "/k.key");
    for (const char* form : {"prehashed", "legacy"}) {
      dir.Write(std::string(form) + ".vkr", image);
      Run("minisign -S -s " + d + "/k.key -m " + d + "/" + form + ".vkr -t bench" +
          (std::string(form) == "legacy" ? " -l" : ""));
    }
    const std::filesystem::path key = dir.Path() / "k.pub";
    policy.keys = production::LoadTrustedKeys(std::span(&key, 1), {});
  }

  static void Run(const std::string& command) {
    if (std::system((command + " >/dev/null").c_str()) != 0) {
      throw std::runtime_error("failed: " + command);
    }
  }
};

Signed& Files() {
  static Signed files;
  return files;
}

// The median of kRuns checks, each of which must find the file trusted.
bench::Cost MedianCheck(const char* form) {
  Signed& s = Files();
  const std::string path = s.dir.Path(std::string(form) + ".vkr");
  std::vector<bench::Cost> costs;
  for (int i = 0; i < kRuns; ++i) {
    bool trusted = false;
    costs.push_back(bench::Measure([&] {
      trusted = production::Decide(path, s.image, s.policy).verdict.check ==
                production::SignatureCheck::Trusted;
    }));
    if (!trusted) throw std::runtime_error(path + ": the signature does not hold");
  }
  std::sort(costs.begin(), costs.end(), [](const bench::Cost& a, const bench::Cost& b) {
    return a.wallSeconds < b.wallSeconds;
  });
  return costs[costs.size() / 2];
}

const bench::Case kCases[] = {
    {"signature of a 64 KB image, prehashed", [] { return MedianCheck("prehashed"); },
     "at most 5 ms wall (median)", [](const bench::Cost& c) { return c.wallSeconds <= 0.005; }},
    {"signature of a 64 KB image, legacy", [] { return MedianCheck("legacy"); },
     "at most 5 ms wall (median)", [](const bench::Cost& c) { return c.wallSeconds <= 0.005; }},
};

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) { return velkor::bench::RunCases(argc, argv, velkor::kCases); }
