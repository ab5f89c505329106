/*
 * Turns production records into a table, CSV or JSON Lines on an open stream. RecordJson builds
 * the object behind both machine-readable forms: the JSON printer writes it as it is, and the CSV
 * code looks each column up in it by a flattened name. A key renamed there must therefore be
 * renamed in the column list too, or the lookup throws. The table reads the record's fields
 * directly.
 */
#include "RecordsOutput.hpp"

#include <algorithm>
#include <string_view>

#include "JsonLines.hpp"
#include "Printable.hpp"

namespace velkor::cli {

namespace {

using json = nlohmann::ordered_json;

// An absent value stays in the object as null instead of dropping its key. CsvValue needs that: it
// reads keys with at(), which throws on a missing one.
json Nullable(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json Nullable(const std::optional<int>& v) { return v ? json(*v) : json(nullptr); }

// The CSV columns, the records file's own: the result's names, a nested
// name joined by "_" (file.path is file_path).
constexpr const char* kCsvColumns[] = {"id",
                                       "started",
                                       "host",
                                       "port",
                                       "device_path",
                                       "usb_serial",
                                       "controller_code",
                                       "family",
                                       "mcu_count",
                                       "version",
                                       "file_path",
                                       "file_sha256",
                                       "file_signature_key_id",
                                       "file_signature_trusted",
                                       "file_signature_trusted_comment",
                                       "file_unsigned_allowed",
                                       "outcome",
                                       "message",
                                       "duration_s"};

// A field that a spreadsheet would take for a formula (a file named
// "=cmd|..." or "-2+3") gets a leading apostrophe, so it stays text.
std::string CsvField(std::string text) {
  // The apostrophe goes in before the quoting below, so it ends up inside the quotes: =a,b comes
  // out as "'=a,b".
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    text.insert(0, 1, '\'');
  }
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string OrDash(const std::optional<int>& value) { return value ? std::to_string(*value) : "-"; }

// One decimal, for the table only: 12.34 shows as 12.3 there, while CSV and JSON carry the number
// itself.
std::string Duration(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

// One CSV field of the record's JSON form, by its column; an object that
// is null (a file without a signature) leaves its fields empty.
std::string CsvValue(const json& object, std::string_view column) {
  const json* value = &object;
  for (const std::string_view nested : {"file_", "signature_"}) {
    // Each prefix is one step down: file_signature_key_id is looked up in "file" as
    // signature_key_id, then in "signature" as key_id. A key present under its full name wins over
    // the descent. "file_" must come first, since the signature lies inside the file object.
    if (!column.starts_with(nested) || value->contains(std::string(column))) continue;
    value = &value->at(std::string(nested.substr(0, nested.size() - 1)));
    column.remove_prefix(nested.size());
    if (value->is_null()) return "";
  }
  const json& v = value->at(std::string(column));
  // Only strings are guarded and quoted; numbers and booleans are dumped bare, so a negative
  // number would keep its minus sign without an apostrophe.
  if (v.is_string()) return CsvField(v.get<std::string>());
  return v.is_null() ? std::string() : v.dump();
}

}  // namespace

json RecordJson(const production::ProductionRecord& r) {
  return json{{"type", "record"},
              {"schema_version", kJsonSchemaVersion},
              {"id", Nullable(r.id)},
              {"started", r.started},
              {"host", r.host},
              {"port", r.port},
              {"device_path", Nullable(r.devicePath)},
              {"usb_serial", Nullable(r.usbSerial)},
              {"controller_code", Nullable(r.controllerCode)},
              {"family", Nullable(r.family)},
              {"mcu_count", Nullable(r.mcuCount)},
              {"version", Nullable(r.version)},
              {"file",
               {{"path", Nullable(r.filePath)},
                {"sha256", Nullable(r.fileSha256)},
                {"signature", SignatureJson(r.fileSignature)},
                {"unsigned_allowed", r.fileUnsignedAllowed}}},
              {"outcome", r.outcome},
              {"message", Nullable(r.message)},
              {"duration_s", r.durationS}};
}

std::string RecordsCsvHeader() {
  std::string header;
  for (const char* column : kCsvColumns)
    header += (header.empty() ? "" : ",") + std::string(column);
  return header + "\r\n";
}

std::string RecordCsvLine(const production::ProductionRecord& record) {
  const json object = RecordJson(record);
  std::string line;
  for (const char* column : kCsvColumns) {
    // The first column is told by its pointer, not by a still empty line as in the header: the
    // first field can itself be empty (a null id), and the comma after it would then be lost.
    if (column != kCsvColumns[0]) line += ',';
    line += CsvValue(object, column);
  }
  return line + "\r\n";
}

void PrintRecordsCsv(std::FILE* out, const std::vector<production::ProductionRecord>& records) {
  std::fputs(RecordsCsvHeader().c_str(), out);
  for (const auto& r : records) std::fputs(RecordCsvLine(r).c_str(), out);
}

void PrintRecordsJson(std::FILE* out, const std::vector<production::ProductionRecord>& records) {
  for (const auto& r : records) WriteJsonLine(out, RecordJson(r));
}

void PrintRecordsTable(std::FILE* out, const std::vector<ProductionRecord>& records,
                       bool stations) {
  // The length of STATION, so the heading fits even when the host names are shorter.
  std::size_t width = 7;
  if (stations) {
    for (const auto& r : records) width = std::max(width, Printable(r.host).size());
  }
  // The station first, where rows come from many.
  const auto station = [&](const std::string& name) {
    if (!stations) return std::string();
    std::string cell = Printable(name);
    // The width was measured on the same Printable text, so the unsigned subtraction cannot wrap
    // and at least one space follows. With width 7, "ab" gets 6 spaces, 8 characters in all.
    return cell + std::string(width + 1 - cell.size(), ' ');
  };
  std::fprintf(out, "%s%-24s %-12s %-5s %-4s %-8s %-30s %7s  %s\n", station("STATION").c_str(),
               "TIME (UTC)", "PORT", "CODE", "MCUS", "VERSION", "OUTCOME", "SECONDS", "FILE");
  for (const auto& r : records) {
    // The same column widths as in the heading's format; change both together.
    std::fprintf(out, "%s%-24s %-12s %-5s %-4s %-8s %-30s %7s  %s\n", station(r.host).c_str(),
                 r.started.c_str(), Printable(r.port).c_str(), OrDash(r.controllerCode).c_str(),
                 OrDash(r.mcuCount).c_str(), r.version.value_or("-").c_str(), r.outcome.c_str(),
                 Duration(r.durationS).c_str(), Printable(r.filePath.value_or("-")).c_str());
  }
}

}  // namespace velkor::cli
