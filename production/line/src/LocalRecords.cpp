/*
 * Hands the station's unsent records to the forwarder as line rows and marks those it reports as
 * stored. Both calls share the one store that Store() opens.
 */
#include "velkor/line/LocalRecords.hpp"

namespace velkor::line {

LineRow ToLineRow(const production::ProductionRecord& record, const std::string& station) {
  LineRow row;
  row.id = record.id.value_or("");
  row.station = station;
  row.timeUtc = record.started;
  row.port = record.port;
  row.devicePath = record.devicePath;
  row.usbSerial = record.usbSerial;
  row.controllerCode = record.controllerCode;
  row.family = record.family;
  row.mcuCount = record.mcuCount;
  row.appVersion = record.version;
  row.fileName = record.filePath;
  row.fileSha256 = record.fileSha256;
  row.outcome = record.outcome;
  row.durationS = record.durationS;
  return row;
}

LocalUnsent::LocalUnsent(std::filesystem::path path, std::string station)
    : path_(std::move(path)), station_(std::move(station)) {}

// Opened for writing because MarkSent uses the same store. If opening throws, store_ stays empty
// and the next call tries again.
production::RecordStore& LocalUnsent::Store() {
  if (!store_) {
    store_ =
        std::make_unique<production::RecordStore>(path_, production::RecordStore::Access::Write);
  }
  return *store_;
}

// Gives one row per record: the forwarder takes fewer rows than `limit` as a sign that nothing is
// left.
std::vector<LineRow> LocalUnsent::FetchUnsent(std::size_t limit) {
  production::RecordFilter filter;
  filter.unsentOnly = true;
  filter.limit = limit;
  std::vector<LineRow> rows;
  for (const auto& record : Store().Query(filter)) rows.push_back(ToLineRow(record, station_));
  return rows;
}

void LocalUnsent::MarkSent(const std::vector<std::string>& ids) { Store().MarkSent(ids); }

}  // namespace velkor::line
