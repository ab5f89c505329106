/*
 * Collects the public keys an update may trust and turns the check of a firmware file's signature
 * into a yes or no. Keys come from single files and from folders, and the first problem with
 * either throws SignatureError, so no partial key list is returned. The decision weighs the
 * signature's verdict against the policy; the gate at the end does both steps from the standard
 * folders alone.
 */
#include "TrustedKeys.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "FolderKeysGate.hpp"

namespace velkor::production {

namespace {

namespace fs = std::filesystem;

// Far more than a key file: its comment and one line of base64.
constexpr std::size_t kKeyFileLimit = 4096;

// Copied byte by byte because a u8string does not convert to std::string; path.string() could use
// the local code page on Windows.
std::string Utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

PublicKey ReadKeyFile(const fs::path& path) {
  const auto fail = [&](const std::string& reason) -> PublicKey {
    throw SignatureError("trusted key " + Utf8(path) + ": " + reason);
  };
  std::error_code ec;
  // Checked before opening, since opening a pipe could block.
  const fs::file_status st = fs::status(path, ec);
  if (ec) return fail(ec.message());
  if (!fs::is_regular_file(st)) return fail("is not a plain file");
  std::ifstream in(path, std::ios::binary);
  // One byte over the limit tells a file of exactly 4096 bytes, which passes, from a longer one,
  // which reads 4097 and is refused.
  std::string text(kKeyFileLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A short file sets eofbit along with failbit and is fine; failbit alone means the open failed.
  if (in.bad() || (!in && !in.eof())) return fail("cannot be read");
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kKeyFileLimit) return fail("too large for a public key file");
  try {
    PublicKey key = ParsePublicKey(text);
    key.source = Utf8(path);
    return key;
  } catch (const SignatureError& e) {
    return fail(e.what());
  }
}

void AddFolder(const KeyFolder& folder, std::vector<PublicKey>& keys) {
  const std::string name = Utf8(folder.path);
  std::error_code ec;
  const fs::file_status st = fs::status(folder.path, ec);
  // Only a folder known to be absent may be skipped. Any other error, such as denied access, falls
  // through and throws.
  if (!fs::exists(st) && (!ec || ec == std::errc::no_such_file_or_directory)) {
    if (!folder.mustExist) return;
    throw SignatureError("trusted keys folder " + name + ": no such folder");
  }
  if (ec) throw SignatureError("trusted keys folder " + name + ": " + ec.message());
  if (!fs::is_directory(st)) throw SignatureError("trusted keys folder " + name + ": not a folder");
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(folder.path, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  // An error also ends the loop, so without this check a listing cut short would pass as complete.
  if (ec) throw SignatureError("trusted keys folder " + name + ": " + ec.message());
  // Directory order is unspecified; sorting keeps the key order and the first error reported the
  // same between runs.
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries) {
    // Anything else may be a key saved under another name: say so rather
    // than trust fewer keys than the line meant to.
    if (entry.extension() != ".pub") {
      throw SignatureError("trusted keys folder " + name + " holds " + Utf8(entry.filename()) +
                           ", which is not a .pub key file");
    }
    keys.push_back(ReadKeyFile(entry));
  }
}

}  // namespace

std::vector<PublicKey> LoadTrustedKeys(std::span<const fs::path> files,
                                       std::span<const KeyFolder> folders) {
  std::vector<PublicKey> keys;
  for (const fs::path& file : files) keys.push_back(ReadKeyFile(file));
  for (const KeyFolder& folder : folders) AddFolder(folder, keys);
  return keys;
}

SignatureDecision Decide(const std::string& path, std::span<const std::uint8_t> image,
                         const SignaturePolicy& policy) {
  SignatureDecision decision;
  decision.verdict = CheckSignatureOf(path, image, policy.keys);
  const SignatureVerdict& v = decision.verdict;
  const bool trusted = v.check == SignatureCheck::Trusted;
  // With no requirement even a bad signature is admitted, and unsignedAllowed stays false because
  // no exception was needed.
  decision.admitted = trusted || !policy.Required() || policy.allowUnsigned;
  decision.unsignedAllowed = !trusted && policy.Required() && policy.allowUnsigned;
  if (decision.admitted) return decision;
  const std::string file = Utf8(SignaturePathOf(path));
  if (v.check == SignatureCheck::Unsigned) {
    decision.detail = file + ": no such file; the firmware file has no signature";
  } else if (v.check == SignatureCheck::UnknownKey && policy.keys.empty()) {
    decision.detail = file + ": " + v.reason + " (no trusted key is configured)";
  } else {
    decision.detail = file + ": " + v.reason;
  }
  return decision;
}

bool FolderKeysGate::Admit(const std::string& path, std::span<const std::uint8_t> file) {
  // Cleared first, so that a throw while loading keys leaves no text from an earlier call.
  detail_.clear();
  // Both flags stay false: a signature is required exactly when the folders, read anew on each
  // call, hold a key.
  SignaturePolicy policy;
  const std::vector<KeyFolder> folders = TrustedKeyFolders();
  policy.keys = LoadTrustedKeys({}, folders);
  const SignatureDecision decision = Decide(path, file, policy);
  detail_ = decision.detail;
  return decision.admitted;
}

}  // namespace velkor::production
