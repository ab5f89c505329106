// The controller's side of the layout table. Copied by hand from the
// controller documentation's code table and per-family block sizes, not from
// the loader, so that a slip in either shows up as a failed transfer.
#include <array>

#include "velkor/ControllerModel.hpp"

namespace velkor::sim {
namespace {

struct Row {
  int code;  // the representative of its group
  int mcuCount;
  int firmwareSize;
  int programEnd;
  int programStart;
  int idOffset;
  int family;
};

// clang-format off
constexpr std::array<Row, 18> kRows{{
  // code  mcus  size      end      start   id      family
  {0,      2,    0x5000,   0x4000,  0x200,  0x2,    1},
  {1,      2,    0x5000,   0x4000,  0x200,  0x2,    1},
  {2,      1,    0x5000,   0x4000,  0x200,  0x2,    1},
  {4,      2,    0x8000,   0x8000,  0x600,  0xE,    2},
  {5,      2,    0x8000,   0x8000,  0x600,  0xE,    2},
  {6,      1,    0x10000,  0x10000, 0x1400, 0xFFE0, 5},
  {7,      1,    0x10000,  0x10000, 0x1400, 0xFFE0, 5},
  {8,      1,    0x10000,  0x10000, 0x2400, 0xFFE0, 5},
  {9,      1,    0x8000,   0x8000,  0xC00,  0xBFC,  7},
  {10,     1,    0x10000,  0x10000, 0x1400, 0xFFE0, 5},
  {11,     1,    0x4000,   0x4000,  0xC00,  0xBFC,  8},
  {32,     1,    0x10000,  0x10000, 0xC00,  0xBFC,  6},
  {128,    2,    0x5000,   0x4000,  0x200,  0x2,    1},
  {144,    2,    0x5000,   0x4000,  0x200,  0x2,    1},
  {152,    2,    0x5000,   0x4000,  0x200,  0x2,    1},
  {160,    2,    0x8000,   0x8000,  0x600,  0xE,    2},
  {161,    1,    0x8000,   0x8000,  0x600,  0xE,    3},
  {165,    1,    0x10000,  0x10000, 0xC00,  0xBFC,  6},
}};
// clang-format on

// Codes that share a row.
int Representative(int code) {
  if (code == 3 || code == 26) return 2;
  if (code >= 32 && code <= 47) return 32;
  if (code >= 128 && code <= 135) return 128;
  if (code >= 144 && code <= 151) return 144;
  if (code >= 152 && code <= 159) return 152;
  if (code >= 161 && code <= 163) return 161;
  if (code == 164) return 4;
  if (code == 182) return 5;
  if (code >= 165 && code <= 180) return 165;
  return code;
}

// Groups whose files carry only the representative's code: a file byte of
// 3 or 26, 33 to 47 or 166 to 180 is refused by every controller.
bool FilesCarryRepresentative(int representative) {
  return representative == 2 || representative == 32 || representative == 165;
}

int BlockSizeOf(int family) {
  switch (family) {
    case 1:
      return 16;
    case 5:
      return 1024;
    case 6:
      return 512;
    default:
      return 64;  // 2, 3, 7 and 8
  }
}

}  // namespace

std::optional<ModelProfile> LookUpProfile(int controllerCode) {
  const int code = Representative(controllerCode);
  for (const Row& r : kRows) {
    if (r.code == code) {
      return ModelProfile{r.mcuCount,     r.family,       BlockSizeOf(r.family),
                          r.firmwareSize, r.programStart, r.programEnd,
                          r.idOffset};
    }
  }
  return std::nullopt;
}

bool FileCodeFits(int controllerCode, int fileCode) {
  const int group = Representative(controllerCode);
  if (!LookUpProfile(controllerCode) || Representative(fileCode) != group) return false;
  return !FilesCarryRepresentative(group) || fileCode == group;
}

std::optional<std::uint8_t> FileCodeFor(int controllerCode) {
  if (!LookUpProfile(controllerCode)) return std::nullopt;
  return static_cast<std::uint8_t>(FileCodeFits(controllerCode, controllerCode)
                                       ? controllerCode
                                       : Representative(controllerCode));
}

}  // namespace velkor::sim
