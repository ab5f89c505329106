// The keys whose signatures the loader trusts, and what an update asks of
// a firmware file's signature.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "Signature.hpp"

namespace velkor::production {

// The folders whose *.pub files are trusted keys, in this order:
// $VELKOR_TRUSTED_KEYS (when set and not empty: it must exist), then
// the machine's (/etc/velkor-loader/trusted-keys, or on Windows
// %ProgramData%\velkor-loader\trusted-keys) and the user's
// (${XDG_CONFIG_HOME:-~/.config}/velkor-loader/trusted-keys, or
// %APPDATA%\velkor-loader\trusted-keys), each only when it exists
// (RecordsPosix.cpp, RecordsWin32.cpp).
struct KeyFolder {
  std::filesystem::path path;
  bool mustExist = false;
};
std::vector<KeyFolder> TrustedKeyFolders();
// The same for a help text.
extern const char* const kTrustedKeyFoldersShown;

// The keys of `files` (--trusted-key) and of every folder. A file that
// cannot be read or holds no key, or a folder that holds anything but key
// files, throws SignatureError naming it: a key left out must never make
// the requirement of a signature go away.
std::vector<PublicKey> LoadTrustedKeys(std::span<const std::filesystem::path> files,
                                       std::span<const KeyFolder> folders);

struct SignaturePolicy {
  std::vector<PublicKey> keys;
  bool requireSignature = false;  // even with no key configured
  bool allowUnsigned = false;     // let a file through that is not signed by a trusted key

  // A trusted signature is required unless --allow-unsigned says otherwise.
  bool Required() const { return !keys.empty() || requireSignature; }
};

// What an update makes of a firmware file's signature.
struct SignatureDecision {
  SignatureVerdict verdict;
  bool admitted = false;
  bool unsignedAllowed = false;  // admitted only by allowUnsigned
  // For a refusal: which of the ways it failed, on the operator's detail line.
  std::string detail;
};

SignatureDecision Decide(const std::string& path, std::span<const std::uint8_t> image,
                         const SignaturePolicy& policy);

}  // namespace velkor::production
