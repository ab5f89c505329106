/*
 * Checks a firmware image against the minisign signature file beside it and returns a verdict with
 * the reason for a failure. CheckSignatureOf reads the file within a size limit and hands its text
 * to VerifySignature, which parses it, picks the key by its id and verifies the image's signature,
 * then the comment's. Only when both hold is the verdict Trusted. Parsing errors are thrown as
 * SignatureError: VerifySignature turns those of the signature file into an Unreadable verdict,
 * while ParsePublicKey lets its own reach the caller.
 */
#include "Signature.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <system_error>

namespace velkor::production {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kLegacy = "Ed";     // Ed25519 over the file
constexpr std::string_view kPrehashed = "ED";  // Ed25519 over its BLAKE2b-512
constexpr std::size_t kSignatureSize = crypto_sign_BYTES;
constexpr std::size_t kHashSize = crypto_generichash_BYTES_MAX;

void InitSodium() {
  // The static runs sodium_init once, even when threads arrive together. It returns 1 if the
  // library was already started, so only a negative value is a failure, and that is kept: every
  // later call throws again.
  static const int ready = sodium_init();
  if (ready < 0) throw SignatureError("the cryptography library cannot start");
}

// The file's lines without their line ends, as minisign takes them.
std::vector<std::string_view> Lines(std::string_view text) {
  // The views point into `text`, which must outlive them. A final line end opens no further line:
  // "a\nb\n" gives two lines.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // Without a line end find returns npos, which min turns into the text's size; the min below
    // then keeps remove_prefix within the text.
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

// Exactly `size` bytes of standard base64; nothing when the text is other.
std::optional<std::vector<std::uint8_t>> Base64(std::string_view text, std::size_t size) {
  std::vector<std::uint8_t> bytes(size + 1);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given a pointer for the end, sodium stops at the first foreign character without failing, so
  // `end` has to be compared with the text's end or trailing characters would pass.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length != size) {
    return std::nullopt;
  }
  bytes.resize(size);
  return bytes;
}

// trustedComment is a view into the parsed text and dies with it; the other fields are copies.
struct SignatureFile {
  std::string algorithm;
  KeyId keyId{};
  std::array<std::uint8_t, kSignatureSize> signature{};
  std::string_view trustedComment;
  std::array<std::uint8_t, kSignatureSize> globalSignature{};
};

// Throws SignatureError with what is wrong.
SignatureFile ParseSignatureFile(std::string_view text) {
  // A reader using C strings would stop at a NUL and show a shorter comment than the one verified
  // here.
  if (text.find('\0') != std::string_view::npos) throw SignatureError("not a signature file");
  const std::vector<std::string_view> lines = Lines(text);
  if (lines.size() < 4) throw SignatureError("not a signature file (fewer than four lines)");
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    throw SignatureError("not a signature file (no untrusted comment on its first line)");
  }
  SignatureFile file;
  // The line decodes to the algorithm (2 bytes), the key id (8) and the signature (64), 74 bytes
  // in all. Base64 accepts no other length, so the copies below stay within it.
  const auto signature = Base64(lines[1], 2 + file.keyId.size() + kSignatureSize);
  if (!signature) throw SignatureError("its second line is not a signature");
  file.algorithm.assign(signature->begin(), signature->begin() + 2);
  if (file.algorithm != kLegacy && file.algorithm != kPrehashed) {
    throw SignatureError("a signature of an unknown algorithm");
  }
  std::copy_n(signature->begin() + 2, file.keyId.size(), file.keyId.begin());
  std::copy_n(signature->begin() + 2 + file.keyId.size(), kSignatureSize, file.signature.begin());
  if (!lines[2].starts_with(kTrustedPrefix)) {
    throw SignatureError("no trusted comment on its third line");
  }
  // Only the prefix is cut off. Further spaces belong to the comment, and its signature covers
  // them.
  file.trustedComment = lines[2].substr(kTrustedPrefix.size());
  const auto global = Base64(lines[3], kSignatureSize);
  if (!global) throw SignatureError("its fourth line is not a comment signature");
  std::copy(global->begin(), global->end(), file.globalSignature.begin());
  return file;
}

bool Verified(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message,
              const PublicKey& key) {
  // sodium takes no length for the signature and reads crypto_sign_BYTES from the pointer, so
  // callers must pass a span of that size. It returns 0 when the signature holds.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     key.key.data()) == 0;
}

std::string SignatureFailure(SignatureCheck check, const std::string& keyId) {
  switch (check) {
    case SignatureCheck::BadSignature:
      return "the signature of key " + keyId +
             " does not verify: the file is not the one that was signed";
    case SignatureCheck::BadComment:
      return "the trusted comment or its signature was altered (key " + keyId + ")";
    // VerifySignature calls this for three failures only, so the default stands for UnknownKey; a
    // new SignatureCheck value would get this text too.
    default:
      return "key id " + keyId + " is not one of the trusted keys";
  }
}

}  // namespace

std::string KeyIdText(const KeyId& id) {
  // minisign prints the id as a little-endian number.
  std::string text;
  // An id stored as the bytes 01 02 03 04 05 06 07 08 is therefore shown as 0807060504030201.
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", *byte);
    text += digits;
  }
  return text;
}

PublicKey ParsePublicKey(std::string_view text) {
  InitSodium();
  std::vector<std::string_view> lines = Lines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string_view line;
  // Blank lines at the end are already dropped. A single line is the bare key; of two, the first
  // must be the untrusted comment, whose text is not used.
  if (lines.size() == 1) {
    line = lines[0];
  } else if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix)) {
    line = lines[1];
  } else {
    throw SignatureError("not a minisign public key (an untrusted comment and one base64 line)");
  }
  PublicKey key;
  const auto bytes = Base64(line, 2 + key.id.size() + key.key.size());
  // The missing value is tested first because the view reads the decoded bytes. A key is marked
  // "Ed" even if its signatures are of the prehashed kind.
  if (!bytes || std::string_view(reinterpret_cast<const char*>(bytes->data()), 2) != kLegacy) {
    throw SignatureError("not a minisign public key (its base64 line is not an Ed25519 key)");
  }
  std::copy_n(bytes->begin() + 2, key.id.size(), key.id.begin());
  std::copy_n(bytes->begin() + 2 + key.id.size(), key.key.size(), key.key.begin());
  return key;
}

std::optional<SignatureInfo> SignatureVerdict::Info() const {
  // An unreadable signature file still yields an info, untrusted and without a key id, so it can
  // be told from having none.
  if (check == SignatureCheck::Unsigned) return std::nullopt;
  return SignatureInfo{keyId, check == SignatureCheck::Trusted, trustedComment};
}

SignatureVerdict VerifySignature(std::span<const std::uint8_t> image, std::string_view signature,
                                 std::span<const PublicKey> keys) {
  InitSodium();
  SignatureVerdict verdict;
  SignatureFile file;
  try {
    file = ParseSignatureFile(signature);
  } catch (const SignatureError& e) {
    verdict.check = SignatureCheck::Unreadable;
    verdict.reason = e.what();
    return verdict;
  }
  // Both are filled in before anything is verified, so failed verdicts carry them too; unless the
  // check ends as Trusted they are only what the file claims.
  verdict.keyId = KeyIdText(file.keyId);
  verdict.trustedComment = std::string(file.trustedComment);
  // The id merely selects a key and proves nothing. If two keys share an id, only the first is
  // tried.
  const auto key = std::find_if(keys.begin(), keys.end(),
                                [&](const PublicKey& k) { return k.id == file.keyId; });
  if (key == keys.end()) {
    verdict.check = SignatureCheck::UnknownKey;
  } else {
    std::array<std::uint8_t, kHashSize> hash{};
    std::span<const std::uint8_t> signedBytes = image;
    // signedBytes then views `hash`, which is why the array is declared outside this block.
    if (file.algorithm == kPrehashed) {
      crypto_generichash(hash.data(), hash.size(), image.data(), image.size(), nullptr, 0);
      signedBytes = hash;
    }
    // The comment is signed together with the file's signature, so that it
    // cannot be moved to another file's.
    std::vector<std::uint8_t> global(file.signature.begin(), file.signature.end());
    global.insert(global.end(), file.trustedComment.begin(), file.trustedComment.end());
    // The image is checked before the comment, so a file with both wrong is reported as
    // BadSignature.
    if (!Verified(file.signature, signedBytes, *key)) {
      verdict.check = SignatureCheck::BadSignature;
    } else if (!Verified(file.globalSignature, global, *key)) {
      verdict.check = SignatureCheck::BadComment;
    } else {
      verdict.check = SignatureCheck::Trusted;
      return verdict;
    }
  }
  // Only failures arrive here, all after the parse has set keyId, so it can be dereferenced.
  verdict.reason = SignatureFailure(verdict.check, *verdict.keyId);
  return verdict;
}

fs::path SignaturePathOf(const std::string& firmwarePath) {
  // Going through u8string makes the name UTF-8 on Windows too, where a narrow string is read in
  // the system's code page. The suffix is added to the whole name: fw.bin gives fw.bin.minisig.
  return fs::path(std::u8string(firmwarePath.begin(), firmwarePath.end()) + u8".minisig");
}

SignatureVerdict CheckSignatureOf(const std::string& path, std::span<const std::uint8_t> image,
                                  std::span<const PublicKey> keys) {
  const fs::path file = SignaturePathOf(path);
  SignatureVerdict verdict;
  // Each early return below reports Unreadable, except the one for a missing file.
  verdict.check = SignatureCheck::Unreadable;
  std::error_code ec;
  const fs::file_status st = fs::status(file, ec);
  // This is also false when the status could not be learned, as in a folder that may not be
  // searched. Such a file must not pass for a missing one, so the error code decides.
  if (!fs::exists(st)) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      verdict.reason = ec.message();
      return verdict;
    }
    verdict.check = SignatureCheck::Unsigned;
    verdict.reason = "no signature file";
    return verdict;
  }
  // A pipe or a device could block the read, or never end.
  if (fs::is_directory(st)) {
    verdict.reason = "is a folder, not a signature file";
    return verdict;
  }
  if (!fs::is_regular_file(st)) {
    verdict.reason = "is not a plain file";
    return verdict;
  }
  std::ifstream in(file, std::ios::binary);
  std::string text(kSignatureFileLimit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the limit sets both the fail and the eof bit, so a failed stream counts as
  // an error only without eof.
  if (in.bad() || (!in && !in.eof())) {
    verdict.reason = "cannot be read";
    return verdict;
  }
  text.resize(static_cast<std::size_t>(in.gcount()));
  // What follows the four lines is not read, by minisign either; the four
  // lines themselves must end within the limit.
  const bool whole = in.eof() || in.peek() == std::char_traits<char>::eof();
  // A file of exactly the limit fills the buffer without eof; the peek then finds its end, and it
  // counts as whole.
  if (!whole) {
    std::size_t end = 0;
    // `end` moves past one line end a turn: lines of 10, 20, 30 and 40 characters leave it at 104,
    // the length to keep. npos means that fewer than four lines ended within the limit.
    for (int line = 0; line < 4 && end != std::string::npos; ++line) {
      end = text.find('\n', end);
      if (end != std::string::npos) ++end;
    }
    if (end == std::string::npos) {
      verdict.reason = "larger than " + std::to_string(kSignatureFileLimit / 1024) +
                       " KiB: not a signature file";
      return verdict;
    }
    text.resize(end);
  }
  // `text` lives until the call returns, and the verdict holds its own copy of the comment.
  return VerifySignature(image, text, keys);
}

}  // namespace velkor::production
