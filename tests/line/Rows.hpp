// Rows for the line tests: ids made from a station number and a serial, so
// that two processes can make the same ones.
#pragma once

#include <cstdio>
#include <string>

#include "velkor/line/LineRow.hpp"

namespace velkor::testing {

inline line::LineRow MakeRow(int station, int serial) {
  char id[40];
  std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", station, serial);
  char time[32];
  std::snprintf(time, sizeof time, "2026-12-%02dT10:%02d:%02d.%03dZ", 1 + serial / 3600 % 28,
                serial / 60 % 60, serial % 60, serial % 1000);
  line::LineRow row;
  row.id = id;
  row.host = "station-" + std::to_string(station);
  row.started = time;
  row.port = "COM" + std::to_string(3 + serial % 3);
  row.devicePath = "/dev/ttyUSB" + std::to_string(serial % 3);
  row.controllerCode = 4;
  row.family = 1;
  row.mcuCount = 2;
  row.version = "2.10";
  row.filePath = "code4.vkr";
  row.fileSha256 = std::string(64, 'a');
  row.outcome = serial % 5 == 0 ? "transfer_failed_checksum" : "updated";
  row.durationS = 12.25 + serial;
  return row;
}

}  // namespace velkor::testing
