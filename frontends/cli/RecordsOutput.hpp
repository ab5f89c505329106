// The records as `records` prints them: a table, CSV with a header line, or
// JSON Lines, each with the names of the result object.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Records.hpp"

namespace velkor::cli {

nlohmann::ordered_json RecordJson(const production::ProductionRecord& record);
// The CSV's header line and one record's line, each ending in CRLF.
std::string RecordsCsvHeader();
std::string RecordCsvLine(const production::ProductionRecord& record);
void PrintRecordsCsv(std::FILE* out, const std::vector<production::ProductionRecord>& records);
void PrintRecordsJson(std::FILE* out, const std::vector<production::ProductionRecord>& records);
// `stations`: a STATION column first, for the line's table.
void PrintRecordsTable(std::FILE* out, const std::vector<production::ProductionRecord>& records,
                       bool stations);

}  // namespace velkor::cli
