// `records`: the production records as a table, CSV or JSON Lines; and
// update's --records, the row of the unit it flashes.
#include <cstdio>

#include "Command.hpp"
#include "ExitStatusHelp.hpp"
#include "PortArgument.hpp"
#include "Printable.hpp"
#include "Records.hpp"
#include "RecordsOutput.hpp"

namespace velkor::cli {

namespace fs = std::filesystem;

namespace {

int UsageError(const char* command, const std::string& line, bool json) {
  return Refuse(command, ToolOutcome::UsageError, kUsage, line, json);
}

// `named`: the path came from --records, so a missing file is a mistake
// rather than a line that has recorded nothing yet.
int PrintRecords(const fs::path& path, bool named, const RecordFilter& filter, bool json,
                 bool csv) {
  const auto start = std::chrono::steady_clock::now();
  Result report;
  report.command = "records";
  std::vector<ProductionRecord> records;
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (named && !exists) {
    return UsageError("records",
                      "--records: " + Printable(path.string()) + ": " +
                          (ec ? ec.message() : std::string("no such file")),
                      json);
  }
  try {
    if (exists) records = RecordStore(path, RecordStore::Access::Read).Query(filter);
  } catch (const RecordsError& e) {
    const std::string line = std::string("records: ") + e.what();
    std::fprintf(stderr, "velkor-loader: %s\n", line.c_str());
    report.outcome = Outcome::Error;
    report.exitStatus = kFailed;
    report.message = line;
    return Conclude(report, start, json);
  }
  if (json) {
    PrintRecordsJson(stdout, records);
  } else if (csv) {
    PrintRecordsCsv(stdout, records);
  } else {
    PrintRecordsTable(stdout, records);
  }
  report.outcome = ToolOutcome::Listed;
  report.extra["records"] = path.string();
  report.extra["count"] = records.size();
  return Conclude(report, start, json);
}

class RecordsCommand : public Command {
 public:
  void AddOptions(CLI::App& command, CommandOptions&) override {
    command
        .add_option("--since", since_,
                    "only updates from this UTC date or time on: "
                    "2026-12-21 or 2026-12-21T08:30")
        ->type_name("TIME");
    command.add_option("--port", port_, "only updates on this port")->type_name("PORT");
    command
        .add_option("--records", recordsPath_,
                    std::string("the records file (default ") + kDefaultRecordsPathShown + ")")
        ->type_name("PATH");
    auto* json = command.add_flag("--json", json_, "JSON Lines, one object per record");
    command.add_flag("--csv", csv_, "CSV with a header line")->excludes(json);
  }

  int Run(CommandOptions& shared) override {
    bool json = shared.json;
    json = json || json_;
    RecordFilter filter;
    if (!since_.empty()) {
      const auto since = NormalizeSince(since_);
      if (!since) {
        return UsageError(
            "records",
            "--since: not a date or time such as 2026-12-21 or 2026-12-21T08:30: " + since_, json);
      }
      filter.since = *since;
    }
    if (!port_.empty()) {
      std::string error;
      const auto named = PortFromArgument(port_, error);
      if (!named) return UsageError("records", "--port: " + error, json);
      filter.port = *named;
    }
    return PrintRecords(recordsPath_.empty() ? DefaultRecordsPath() : fs::path(recordsPath_),
                        !recordsPath_.empty(), filter, json, csv_);
  }

 private:
  std::string since_;
  std::string port_;
  std::string recordsPath_;
  bool json_ = false;
  bool csv_ = false;
};

// update --records: the store, opened (and proved writable) before anything
// is flashed, and the unit's started row once there is one.
class UpdateRecordsFile {
 public:
  // `port` and `fileName` as the command line named them, for a row whose
  // update ended before it found either.
  UpdateRecordsFile(const fs::path& path, std::string port, std::string fileName)
      : store_(path, RecordStore::Access::Write),
        port_(std::move(port)),
        fileName_(std::move(fileName)) {}

  void Start(const Result& report) {
    try {
      row_ = store_.Start(Record(report));
    } catch (const RecordsError& e) {
      throw NotRecorded(std::string("velkor-loader: records: not recorded: ") + e.what() +
                        " (the controller was not told to program)");
    }
  }

  // The result says whether its record was written; an update that was, but
  // whose record was not, ends with status 1.
  void Conclude(Result& report) {
    report.recorded = false;
    if (report.Is(ToolOutcome::NotRecorded)) return;
    try {
      const Result record = Record(report);
      if (row_) {
        store_.Complete(*row_, record);
      } else {
        store_.Add(record);
      }
      report.recorded = true;
    } catch (const RecordsError& e) {
      std::fprintf(stderr, "velkor-loader: records: not recorded: %s\n", e.what());
      std::fflush(stderr);
      if (report.exitStatus == kOk) report.exitStatus = kFailed;
    }
  }

 private:
  // The port and the file as named when the update did not find them.
  Result Record(const Result& report) const {
    Result record = report;
    if (!record.port) record.port = port_;
    if (!record.file && !fileName_.empty()) record.file = FileInfo{fileName_, 0, {}};
    return record;
  }

  RecordStore store_;
  std::string port_;
  std::string fileName_;
  std::optional<std::int64_t> row_;
};

class UpdateRecordsOption : public UpdateRecords {
 public:
  explicit UpdateRecordsOption(CLI::App& update) {
    option_ = update
                  .add_option("--records", path_,
                              "add a production record to this file; no unit is flashed without it")
                  ->type_name("PATH");
  }

  std::optional<int> Open(CommandOptions& options) override {
    if (option_->count() == 0 || path_.empty()) return std::nullopt;
    std::shared_ptr<UpdateRecordsFile> records;
    try {
      records = std::make_shared<UpdateRecordsFile>(path_, options.surface.port.value_or(""),
                                                    options.surface.fileName);
    } catch (const RecordsError& e) {
      return Refuse("update", ToolOutcome::NotRecorded, kUsage, std::string("records: ") + e.what(),
                    options.json);
    }
    options.starting = [records](const Result& report) { records->Start(report); };
    options.concluded = [records](Result& report) { records->Conclude(report); };
    return std::nullopt;
  }

 private:
  CLI::Option* option_ = nullptr;
  std::string path_;
};

}  // namespace

std::unique_ptr<Command> MakeRecordsCommand() { return std::make_unique<RecordsCommand>(); }

std::unique_ptr<UpdateRecords> AddUpdateRecords(CLI::App& update) {
  return std::make_unique<UpdateRecordsOption>(update);
}

}  // namespace velkor::cli
