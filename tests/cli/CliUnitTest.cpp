// The command line's own pieces that need no process: the digest and the
// reading of a port argument.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "PortArgument.hpp"
#include "Sha256.hpp"

namespace velkor::cli {
using namespace production;
namespace {

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The standard test vectors, among them messages that end just before, at
// and after the 56-byte boundary where the length needs a block of its own.
TEST(Sha256, StandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
  };
  for (const auto& [message, digest] : cases) {
    EXPECT_EQ(Sha256Hex(Bytes(message)), digest) << message;
  }
}

TEST(Sha256, MillionAsInUnevenPieces) {
  const std::vector<std::uint8_t> chunk(997, 'a');
  Sha256 hash;
  std::size_t left = 1'000'000;
  while (left > 0) {
    const std::size_t n = std::min(left, chunk.size());
    hash.Update({chunk.data(), n});
    left -= n;
  }
  EXPECT_EQ(ToHex(hash.Finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(PortArgument, NamesOnePortOrIsRefused) {
  const std::pair<std::string, std::string> valid[] = {
      {"COM1", "COM1"},
      {"com255", "COM255"},
      {"Com7", "COM7"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
  };
  for (const auto& [text, port] : valid) {
    std::string error;
    EXPECT_EQ(PortFromArgument(text, error), port) << text;
  }
  // A path without its leading "/" is made whole, so the port box cannot
  // read its tail as a COM number.
  std::string error;
  EXPECT_EQ(PortFromArgument("dev/12", error),
            (std::filesystem::current_path() / "dev/12").generic_string());

  for (const char* text : {"", "7", "1237", "tty7", "com 7", "COM 7", "COM+7", "COM0", "COM007",
                           "COM256", "COM7x", "COMx", "usb:1234"}) {
    std::string reason;
    EXPECT_EQ(PortFromArgument(text, reason), std::nullopt) << text;
    EXPECT_FALSE(reason.empty()) << text;
  }
}

}  // namespace
}  // namespace velkor::cli
