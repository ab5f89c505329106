/*
 * Converts production records to line rows and back, and hands out the unsent records of a local
 * store as rows. FetchUnsent queries the store and stamps each row with the station given at
 * construction; MarkSent passes ids on to the same store. Both reach it through Store(), which
 * opens it for writing on first use.
 */
#include "velkor/line/LocalRecords.hpp"

namespace velkor::line {

LineRow ToLineRow(const production::ProductionRecord& record, const std::string& station) {
  LineRow row;
  row.id = record.id.value_or("");
  // The row carries the caller's station; record.host is not copied.
  row.host = station;
  row.started = record.started;
  row.port = record.port;
  row.devicePath = record.devicePath;
  row.usbSerial = record.usbSerial;
  row.controllerCode = record.controllerCode;
  row.family = record.family;
  row.mcuCount = record.mcuCount;
  row.version = record.version;
  row.filePath = record.filePath;
  row.fileSha256 = record.fileSha256;
  if (const auto& signature = record.fileSignature) {
    row.fileSignatureKeyId = signature->keyId;
    row.fileSignatureTrusted = signature->trusted;
    row.fileSignatureTrustedComment = signature->trustedComment;
  }
  row.fileUnsignedAllowed = record.fileUnsignedAllowed;
  row.outcome = record.outcome;
  row.durationS = record.durationS;
  return row;
}

production::ProductionRecord FromLineRow(const LineRow& row) {
  production::ProductionRecord r;
  r.id = row.id;
  r.started = row.started;
  r.host = row.host;
  r.port = row.port;
  r.devicePath = row.devicePath;
  r.usbSerial = row.usbSerial;
  r.controllerCode = row.controllerCode;
  r.family = row.family;
  r.mcuCount = row.mcuCount;
  r.version = row.version;
  r.filePath = row.filePath;
  r.fileSha256 = row.fileSha256;
  // Tests whether a verdict is present, not what it is: a stored false still gives a SignatureInfo
  // with trusted false, and only an absent value leaves the signature unset.
  if (row.fileSignatureTrusted) {
    r.fileSignature = production::SignatureInfo{row.fileSignatureKeyId, *row.fileSignatureTrusted,
                                                row.fileSignatureTrustedComment};
  }
  r.fileUnsignedAllowed = row.fileUnsignedAllowed;
  r.outcome = row.outcome;
  r.durationS = row.durationS;
  return r;
}

LocalUnsent::LocalUnsent(std::filesystem::path path, std::string station)
    : path_(std::move(path)), station_(std::move(station)) {}

production::RecordStore& LocalUnsent::Store() {
  // If opening throws, store_ stays empty and the next call tries again.
  if (!store_) {
    store_ =
        std::make_unique<production::RecordStore>(path_, production::RecordStore::Access::Write);
  }
  return *store_;
}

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
