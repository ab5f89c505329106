/*
 * Builds the request strings for a controller, looks up family and profile rows, plans how much of
 * an image to send, and reads the fields of an application's reply. The lookups return null for an
 * unknown key, which callers must check before use.
 */
#include "velkor/Protocol.hpp"

#include <algorithm>

#include "velkor/Errors.hpp"
#include "velkor/Text.hpp"

namespace velkor::proto {

namespace {
// Yields a single digit only for 0 to 9.
char McuDigit(int mcu) { return static_cast<char>('0' + mcu); }

// Whether all `n` bytes are erased: one pass with no early exit, so the
// compiler reads whole vectors at a time.
bool Erased(const std::uint8_t* bytes, std::int32_t n) {
  std::uint8_t all = 0xFF;
  for (std::int32_t i = 0; i < n; ++i) all &= bytes[i];
  return all == 0xFF;
}
}  // namespace

std::string StartRequest(int mcu) {
  return std::string(":Q") + McuDigit(mcu) + std::string(kStartGuard) + "\r";
}

std::string ProgramRequest(int mcu) { return std::string("P") + McuDigit(mcu) + "."; }

const FamilyRow* FindFamily(std::uint8_t family) {
  const auto row = std::find_if(kFamilies.begin(), kFamilies.end(),
                                [family](const FamilyRow& r) { return r.family == family; });
  return row == kFamilies.end() ? nullptr : &*row;
}

ProgramPlan PlanProgram(std::int32_t programStart, std::int32_t programEnd, const FamilyRow& family,
                        const std::uint8_t* image) {
  // The erased tail is skipped a window at a time, then byte by byte to
  // the last byte that is not erased.
  constexpr std::int32_t kWindow = 64;
  ProgramPlan plan;
  plan.end = programEnd;
  while (plan.end >= kWindow && Erased(image + plan.end - kWindow, kWindow)) plan.end -= kWindow;
  while (plan.end > 0 && image[plan.end - 1] == 0xFF) --plan.end;
  // Rounds up to a block boundary counted from address 0. With 128-byte blocks, an end of 300
  // becomes 384, so the image buffer must be readable up to the rounded end.
  if (plan.end % family.blockSize != 0) {
    plan.end = (plan.end / family.blockSize + 1) * family.blockSize;
  }
  // A blank image brings the end down to 0, which can make the difference zero or negative; the
  // maximum still yields one block.
  plan.blocks = std::max(plan.end - programStart, family.blockSize) / family.blockSize;
  return plan;
}

const ProfileRow* FindProfile(int folded) {
  const auto row = std::find_if(kProfiles.begin(), kProfiles.end(),
                                [folded](const ProfileRow& r) { return r.folded == folded; });
  return row == kProfiles.end() ? nullptr : &*row;
}

// The view points into the reply's own bytes and is not bounds-checked.
std::string_view AppReply::Chars(std::size_t at, std::size_t n) const {
  return std::string_view(reinterpret_cast<const char*>(bytes_) + at, n);
}

// The numeric fields are two hex characters each, and HexStrToInt throws ConvertError on any other
// character.
int AppReply::Major() const { return HexStrToInt(Chars(1, 2)); }
int AppReply::Minor() const { return HexStrToInt(Chars(3, 2)); }
int AppReply::ControllerCode() const { return HexStrToInt(Chars(5, 2)); }

// Major and minor are shown in decimal, the last two characters as they came: "0A", "05" and "31"
// give "10.5.31".
std::string AppReply::VersionText() const {
  const int major = Major();
  const int minor = Minor();
  return std::to_string(major) + "." + std::to_string(minor) + "." + AnsiToUtf8(Chars(5, 2));
}

std::string AppReply::VersionDigits() const { return std::string(Chars(1, 4)); }

}  // namespace velkor::proto
