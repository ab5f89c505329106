// Detached Ed25519 signatures of firmware files in minisign's format, so a
// maker signs with `minisign -Sm fw.vkr` and the loader checks
// fw.vkr.minisig: the prehashed form (the signature over the file's 64-byte
// BLAKE2b) and the legacy one (over the file itself), and the trusted
// comment's own signature with them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Result.hpp"

namespace velkor::production {

// A key or signature file that cannot be used, with the reason.
class SignatureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId id{};
  std::array<std::uint8_t, 32> key{};
  std::string source;  // the file it came from, for messages
};

// 16 hexadecimal digits, as minisign prints a key id.
std::string KeyIdText(const KeyId& id);

// A public key file's text (its untrusted comment line and its base64 line)
// or the base64 line alone. Throws SignatureError.
PublicKey ParsePublicKey(std::string_view text);

// More than any signature file minisign writes: its comments are limited to
// a few kilobytes.
inline constexpr std::size_t kSignatureFileLimit = 16 * 1024;

enum class SignatureCheck {
  Unsigned,      // no signature file beside the firmware file
  Unreadable,    // the signature file cannot be read as one
  UnknownKey,    // no trusted key has its key id
  BadSignature,  // the file is not the one that was signed
  BadComment,    // the trusted comment or its signature was altered
  Trusted,
};

struct SignatureVerdict {
  SignatureCheck check = SignatureCheck::Unsigned;
  std::optional<std::string> keyId;
  std::optional<std::string> trustedComment;
  // Why it is not trusted, for the operator; empty when it is.
  std::string reason;

  // What the result and the record keep; none for a file without a
  // signature file.
  std::optional<SignatureInfo> Info() const;
};

// The signature in `signature` (a signature file's text) of `image`, by one
// of `keys`.
SignatureVerdict VerifySignature(std::span<const std::uint8_t> image, std::string_view signature,
                                 std::span<const PublicKey> keys);

// The signature file of a firmware file: its name with ".minisig" added.
std::filesystem::path SignaturePathOf(const std::string& firmwarePath);

// The signature of the firmware file `path` whose bytes are `image`, read
// from its signature file: its first four lines, which must end within
// kSignatureFileLimit bytes (a folder, a pipe or a device is not read).
SignatureVerdict CheckSignatureOf(const std::string& path, std::span<const std::uint8_t> image,
                                  std::span<const PublicKey> keys);

}  // namespace velkor::production
