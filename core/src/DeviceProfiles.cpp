/*
 * Maps controller and file codes to their folded form, and loads the profile row of a folded code
 * into MCUCount and the profile.
 */
#include "velkor/f_Update.hpp"

namespace velkor {

int TfUpdate::NormalizeControllerCode(int code) {
  return proto::Fold(proto::kControllerFolding, code);
}

// Narrower than the controller folding: 3 stays 3 here but becomes 2 there.
int TfUpdate::NormalizeFileCode(int code) { return proto::Fold(proto::kFileFolding, code); }

bool TfUpdate::SelectDeviceProfile(int foldedCode) {
  const proto::ProfileRow* row = proto::FindProfile(foldedCode);
  if (row == nullptr) {
    // The profile keeps its earlier values, so check the result before using it.
    MCUCount = 0;
    return false;
  }
  MCUCount = row->mcuCount;
  profile_.FirmwareSize = row->firmwareSize;
  profile_.ProgramEnd = row->programEnd;
  profile_.ProgramStart = row->programStart;
  profile_.IdOffset = row->idOffset;
  profile_.AutoBaudOnEquals = row->autoBaudOnEquals;
  profile_.Family = row->family;
  return true;
}

}  // namespace velkor
