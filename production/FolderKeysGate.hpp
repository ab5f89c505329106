// The windows' check of a firmware file's signature.
#pragma once

#include <span>
#include <string>

#include "velkor/f_Update.hpp"

namespace velkor::production {

// The windows' gate: the keys of the folders (TrustedKeyFolders), read
// again for each update, so that a key put there while a window is open
// counts at its next update. A key that cannot be used throws
// SignatureError, which ends the update.
class FolderKeysGate : public ImageGate {
 public:
  bool Admit(const std::string& path, std::span<const std::uint8_t> file) override;
  // The last refusal's way of failing, for the error box.
  const std::string& Detail() const { return detail_; }

 private:
  std::string detail_;
};

}  // namespace velkor::production
