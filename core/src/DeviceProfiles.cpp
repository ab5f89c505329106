#include <array>

#include "velkor/f_Update.hpp"

namespace velkor {

namespace {

struct ProfileRow {
  int folded;
  std::uint8_t mcuCount;
  std::int32_t firmwareSize, programEnd, programStart, idOffset;
  bool autoBaudOnEquals;
  std::uint8_t family;
};

// clang-format off
constexpr std::array<ProfileRow, 18> kProfiles{{
  // folded  MCUCount  FirmwareSize  ProgramEnd  ProgramStart  IdOffset  AutoBaudOnEquals  Family
  {  0,      2,        0x5000,       0x4000,     0x200,        0x2,      false,            1},
  {  1,      2,        0x5000,       0x4000,     0x200,        0x2,      false,            1},
  {  2,      1,        0x5000,       0x4000,     0x200,        0x2,      false,            1},
  {  4,      2,        0x8000,       0x8000,     0x600,        0xE,      true,             2},
  {  5,      2,        0x8000,       0x8000,     0x600,        0xE,      true,             2},
  {  6,      1,        0x10000,      0x10000,    0x1400,       0xFFE0,   false,            5},
  {  7,      1,        0x10000,      0x10000,    0x1400,       0xFFE0,   false,            5},
  {  8,      1,        0x10000,      0x10000,    0x2400,       0xFFE0,   false,            5},
  {  9,      1,        0x8000,       0x8000,     0xC00,        0xBFC,    false,            7},
  { 10,      1,        0x10000,      0x10000,    0x1400,       0xFFE0,   false,            5},
  { 11,      1,        0x4000,       0x4000,     0xC00,        0xBFC,    false,            8},
  { 32,      1,        0x10000,      0x10000,    0xC00,        0xBFC,    false,            6},
  {128,      2,        0x5000,       0x4000,     0x200,        0x2,      false,            1},
  {144,      2,        0x5000,       0x4000,     0x200,        0x2,      false,            1},
  {152,      2,        0x5000,       0x4000,     0x200,        0x2,      false,            1},
  {160,      2,        0x8000,       0x8000,     0x600,        0xE,      true,             2},
  {161,      1,        0x8000,       0x8000,     0x600,        0xE,      true,             3},
  {165,      1,        0x10000,      0x10000,    0xC00,        0xBFC,    false,            6},
}};
// clang-format on

bool In(int v, int lo, int hi) { return v >= lo && v <= hi; }

}  // namespace

int TfUpdate::NormalizeControllerCode(int code) {
  if (code == 2 || code == 3 || code == 26) code = 2;
  if (In(code, 32, 47)) code = 32;
  if (In(code, 128, 135)) code = 128;
  if (In(code, 144, 151)) code = 144;
  if (In(code, 152, 159)) code = 152;
  if (In(code, 161, 163)) code = 161;
  if (code == 4 || code == 164) code = 4;
  if (code == 5 || code == 182) code = 5;
  if (In(code, 165, 180)) code = 165;
  return code;
}

int TfUpdate::NormalizeFileCode(int code) {
  if (In(code, 128, 135)) code = 128;
  if (In(code, 144, 151)) code = 144;
  if (In(code, 152, 159)) code = 152;
  if (In(code, 161, 163)) code = 161;
  if (code == 164) code = 4;
  if (code == 182) code = 5;
  return code;
}

bool TfUpdate::SelectDeviceProfile(int foldedCode) {
  for (const ProfileRow& row : kProfiles) {
    if (row.folded != foldedCode) continue;
    MCUCount = row.mcuCount;
    profile_.FirmwareSize = row.firmwareSize;
    profile_.ProgramEnd = row.programEnd;
    profile_.ProgramStart = row.programStart;
    profile_.IdOffset = row.idOffset;
    profile_.AutoBaudOnEquals = row.autoBaudOnEquals;
    profile_.Family = row.family;
    return true;
  }
  MCUCount = 0;
  return false;
}

}  // namespace velkor
