// The controller's serial protocol as named data: the requests, the replies'
// lengths, every reply time-out and pause, the transfer families and the
// controller-code foldings. Everything the loader sends or waits for is
// taken from here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::proto {

// A reply wait: seconds, as the exchange takes them.
struct ReplyWait {
  std::string_view name;
  float seconds;
};
// A plain pause: no window events are processed meanwhile.
struct Pause {
  std::string_view name;
  std::uint32_t ms;
};

// --- Requests -------------------------------------------------------------
inline constexpr std::string_view kWakeUpChar = "U";  // sent in pairs, one write each
inline const std::string kNulByte(1, '\0');           // second half of each wake-up attempt
inline constexpr std::string_view kEchoProbe = ".";
inline constexpr std::string_view kIdentify = "I1.";
inline constexpr std::string_view kAppIdentify = ":e1\r";
inline constexpr std::string_view kStartGuard = "A5C3";  // four hex digits, the same every time
inline constexpr std::string_view kSync = ".";
inline constexpr std::string_view kEnd = "X";
inline constexpr std::string_view kAbort = "Q";
// ":Q", the MCU digit, the guard, CR.
std::string StartRequest(int mcu);
// "P", the MCU digit, ".".
std::string ProgramRequest(int mcu);

// --- Replies --------------------------------------------------------------
inline constexpr char kReplyEnd = '.';        // wake-up, bootloader identify, block reply
inline constexpr char kAppReplyEnd = '\r';    // application identify, byte 7
inline constexpr char kAutoBaudAnswer = '=';  // start request: run the wake-up again
inline constexpr std::int32_t kIdentifyReplyLength = 2;
inline constexpr std::int32_t kAppReplyLength = 8;
inline constexpr std::int32_t kStartReplyLength = 1;
inline constexpr std::int32_t kProgramReplyLength = 1;

// --- Reply waits ----------------------------------------------------------
inline constexpr ReplyWait kEchoProbeWait{"echo probe", 0.1f};
inline constexpr ReplyWait kIdentifyWait{"bootloader identify", 0.1f};
inline constexpr ReplyWait kAppIdentifyWait{"application identify", 0.1f};
inline constexpr ReplyWait kVersionWait{"version request", 0.5f};
inline constexpr ReplyWait kStartWait{"start request", 0.5f};
inline constexpr ReplyWait kProgramWait{"program request", 5.0f};
inline constexpr ReplyWait kBlockReplyWait{"block reply", 1.0f};

// --- Pauses ---------------------------------------------------------------
inline constexpr Pause kWakeUpAnswerPause{"wake-up answer", 100};
inline constexpr Pause kWakeUpNulPause{"after wake-up NUL", 20};
inline constexpr Pause kWakeUpGapPause{"after wake-up character", 20};
inline constexpr Pause kEchoRetryPause{"echo probe retry", 100};
inline constexpr Pause kBeforeIdentifyPause{"before identify", 100};
inline constexpr Pause kBeforeAutoBaudPause{"before start wake-up", 20};
inline constexpr Pause kSyncPause{"around sync", 200};
inline constexpr Pause kProgramSettlePause{"after program reply", 500};
inline constexpr Pause kSlicePause{"after slice", 100};
inline constexpr Pause kNulRefillPause{"NUL refill", 200};
inline constexpr Pause kTransferEndPause{"before close", 100};

// --- Line rates -----------------------------------------------------------
inline constexpr std::array<std::int32_t, 3> kProbeRates{115200, 38400, 9600};
inline constexpr std::int32_t kWakeUpRate = 9600;
inline constexpr std::int32_t kHighSpeedWakeUpRate = 38400;  // first attempt, high-speed option
inline constexpr std::int32_t kSlowRate = 9600;              // families that force it per MCU

// --- Transfer families ----------------------------------------------------
enum class Checksum { Sum8, Xor16, Xor32 };

struct FamilyRow {
  std::uint8_t family;
  std::int32_t blockSize;  // image bytes per block; the message has twice as many characters
  Checksum checksum;
  std::int32_t replyLength;  // checksum characters and "."
  int slices;                // 0: one write; otherwise this many 64-character writes
  bool force9600;            // rate forced to 9600 at each MCU's start
};
inline constexpr std::int32_t kSliceLength = 64;

// clang-format off
inline constexpr std::array<FamilyRow, 7> kFamilies{{
  // family  BlockSize  checksum          reply  slices  9600
  {  1,      16,        Checksum::Sum8,   3,     0,      true  },
  {  2,      64,        Checksum::Xor16,  5,     0,      true  },
  {  3,      64,        Checksum::Xor16,  5,     0,      true  },
  {  5,      1024,      Checksum::Xor32,  9,     0,      false },
  {  6,      512,       Checksum::Xor32,  9,     16,     false },
  {  7,      64,        Checksum::Xor32,  9,     2,      true  },
  {  8,      64,        Checksum::Xor32,  9,     2,      true  },
}};
// clang-format on

const FamilyRow* FindFamily(std::uint8_t family);

// What the transfer sends of an image: the programmed range with its erased
// tail (0xFF) trimmed, the end rounded up to a whole block, and at least one
// block. `image` holds at least `programEnd` bytes.
struct ProgramPlan {
  std::int32_t end = 0;  // exclusive
  std::int32_t blocks = 0;
};
ProgramPlan PlanProgram(std::int32_t programStart, std::int32_t programEnd, const FamilyRow& family,
                        const std::uint8_t* image);

// --- Device profiles, keyed by the folded controller code -----------------
struct ProfileRow {
  int folded;
  std::uint8_t mcuCount;
  std::int32_t firmwareSize, programEnd, programStart, idOffset;
  bool autoBaudOnEquals;
  std::uint8_t family;
};

// clang-format off
inline constexpr std::array<ProfileRow, 18> kProfiles{{
  // folded  MCUCount  FirmwareSize  ProgramEnd  ProgramStart  IdOffset  AutoBaudOnEquals  Family   codes folded to it
  {  0,      2,        0x5000,       0x4000,     0x200,        0x2,      false,            1},   // 0
  {  1,      2,        0x5000,       0x4000,     0x200,        0x2,      false,            1},   // 1
  {  2,      1,        0x5000,       0x4000,     0x200,        0x2,      false,            1},   // 2, 3, 26
  {  4,      2,        0x8000,       0x8000,     0x600,        0xE,      true,             2},   // 4, 164
  {  5,      2,        0x8000,       0x8000,     0x600,        0xE,      true,             2},   // 5, 182
  {  6,      1,        0x10000,      0x10000,    0x1400,       0xFFE0,   false,            5},   // 6
  {  7,      1,        0x10000,      0x10000,    0x1400,       0xFFE0,   false,            5},   // 7
  {  8,      1,        0x10000,      0x10000,    0x2400,       0xFFE0,   false,            5},   // 8
  {  9,      1,        0x8000,       0x8000,     0xC00,        0xBFC,    false,            7},   // 9
  { 10,      1,        0x10000,      0x10000,    0x1400,       0xFFE0,   false,            5},   // 10
  { 11,      1,        0x4000,       0x4000,     0xC00,        0xBFC,    false,            8},   // 11
  { 32,      1,        0x10000,      0x10000,    0xC00,        0xBFC,    false,            6},   // 32 to 47
  {128,      2,        0x5000,       0x4000,     0x200,        0x2,      false,            1},   // 128 to 135
  {144,      2,        0x5000,       0x4000,     0x200,        0x2,      false,            1},   // 144 to 151
  {152,      2,        0x5000,       0x4000,     0x200,        0x2,      false,            1},   // 152 to 159
  {160,      2,        0x8000,       0x8000,     0x600,        0xE,      true,             2},   // 160
  {161,      1,        0x8000,       0x8000,     0x600,        0xE,      true,             3},   // 161 to 163
  {165,      1,        0x10000,      0x10000,    0xC00,        0xBFC,    false,            6},   // 165 to 180
}};
// clang-format on

const ProfileRow* FindProfile(int folded);

// No firmware image is larger: a bigger file is refused by its size alone.
inline constexpr std::int32_t kLargestFirmwareSize = [] {
  std::int32_t largest = 0;
  for (const ProfileRow& row : kProfiles)
    largest = row.firmwareSize > largest ? row.firmwareSize : largest;
  return largest;
}();

// --- Controller codes -----------------------------------------------------
// One folding rule: every code from `first` to `last` becomes `folded`. A
// code that no rule names stands for itself. No rule yields a code that
// another rule changes, so the first match is the folded code.
struct FoldRule {
  int first, last, folded;
};

// clang-format off
inline constexpr std::array<FoldRule, 12> kControllerFolding{{
  {  2,   3,   2}, { 26,  26,   2},
  { 32,  47,  32},
  {128, 135, 128},
  {144, 151, 144},
  {152, 159, 152},
  {161, 163, 161},
  {  4,   4,   4}, {164, 164,   4},
  {  5,   5,   5}, {182, 182,   5},
  {165, 180, 165},
}};
inline constexpr std::array<FoldRule, 6> kFileFolding{{
  {128, 135, 128},
  {144, 151, 144},
  {152, 159, 152},
  {161, 163, 161},
  {164, 164,   4},
  {182, 182,   5},
}};
// clang-format on

template <std::size_t N>
constexpr int Fold(const std::array<FoldRule, N>& rules, int code) {
  for (const FoldRule& r : rules) {
    if (code >= r.first && code <= r.last) return r.folded;
  }
  return code;
}

// --- The application identify reply ---------------------------------------
// Bytes 1-2 the major version, 3-4 the minor version (two hexadecimal digits
// each), 5-6 the controller code (two hexadecimal digits), 7 CR. Each field
// converts when asked, so callers keep their order of conversions; a field
// that does not convert raises ConvertError.
class AppReply {
 public:
  explicit AppReply(const std::uint8_t* bytes) : bytes_(bytes) {}
  int Major() const;
  int Minor() const;
  int ControllerCode() const;
  // Major.Minor.code characters, as the operator is shown it.
  std::string VersionText() const;
  // Bytes 1 to 4 as they stand.
  std::string VersionDigits() const;
  bool Terminated() const { return bytes_[7] == static_cast<std::uint8_t>(kAppReplyEnd); }

 private:
  std::string_view Chars(std::size_t at, std::size_t n) const;
  const std::uint8_t* bytes_;
};

}  // namespace velkor::proto
