// `records`: the production records as a table, CSV or JSON Lines; and
// update's --records, the row of the unit it flashes.
#include <cstdio>

#include "Command.hpp"
#include "ExitStatusHelp.hpp"
#include "JsonLines.hpp"
#include "PortArgument.hpp"
#include "Printable.hpp"
#include "Records.hpp"
#include "RecordsOutput.hpp"
#include "RecordsServer.hpp"
#include "velkor/line/LineStore.hpp"
#include "velkor/line/LocalRecords.hpp"

namespace velkor::cli {

namespace fs = std::filesystem;

namespace {

int UsageError(const char* command, const std::string& line, bool json) {
  return Refuse(command, ToolOutcome::UsageError, kUsage, line, json);
}

using Clock = std::chrono::steady_clock;

// The records, as a table, CSV or JSON Lines, and the command's result.
// `stations`: the rows come from many (the line's table).
int Listed(Result& report, const std::vector<ProductionRecord>& records, Clock::time_point start,
           bool json, bool csv, bool stations) {
  if (json) {
    PrintRecordsJson(stdout, records);
  } else if (csv) {
    PrintRecordsCsv(stdout, records);
  } else {
    PrintRecordsTable(stdout, records, stations);
  }
  report.outcome = ToolOutcome::Listed;
  report.extra["count"] = records.size();
  return Conclude(report, start, json);
}

// Records that could not be read: the reason on stderr and in the result.
int NotRead(Result& report, const std::string& reason, Clock::time_point start, bool json) {
  const std::string line = "records: " + reason;
  std::fprintf(stderr, "velkor-loader: %s\n", Printable(line).c_str());
  report.outcome = Outcome::Error;
  report.exitStatus = kFailed;
  report.message = line;
  return Conclude(report, start, json);
}

// `named`: the path came from --records, so a missing file is a mistake
// rather than a line that has recorded nothing yet.
int PrintRecords(const fs::path& path, bool named, const RecordFilter& filter, bool json,
                 bool csv) {
  const auto start = Clock::now();
  Result report;
  report.command = "records";
  std::vector<ProductionRecord> records;
  const std::string option = named ? "--records: " : "records: ";
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (named && !exists) {
    return UsageError("records",
                      option + Printable(path.string()) + ": " +
                          (ec ? ec.message() : std::string("no such file")),
                      json);
  }
  if (const auto why = NotARecordsFile(path)) {
    return UsageError("records", option + Printable(*why), json);
  }
  try {
    if (exists) records = RecordStore(path, RecordStore::Access::Read).Query(filter);
  } catch (const RecordsError& e) {
    return NotRead(report, e.what(), start, json);
  }
  report.extra["records"] = path.string();
  return Listed(report, records, start, json, csv, false);
}

// The line's table, in the local records' form. CSV and JSON Lines go out
// a page at a time as the server sends them, so that a table of millions
// needs the memory of a page; the table's columns need every row first.
int PrintServerRecords(const std::string& server, const line::LineFilter& filter, bool json,
                       bool csv) {
  const auto start = Clock::now();
  Result report;
  report.command = "records";
  report.extra["records_server"] = line::RedactServer(server);
  std::vector<ProductionRecord> records;
  std::size_t count = 0;
  try {
    line::LineStore store(server);
    if (!json && !csv) {
      store.Each(filter,
                 [&](const line::LineRow& row) { records.push_back(line::FromLineRow(row)); });
      return Listed(report, records, start, json, csv, true);
    }
    if (csv) std::fputs(RecordsCsvHeader().c_str(), stdout);
    store.Each(filter, [&](const line::LineRow& row) {
      const ProductionRecord record = line::FromLineRow(row);
      if (json) {
        WriteJsonLine(stdout, RecordJson(record));
      } else {
        std::fputs(RecordCsvLine(record).c_str(), stdout);
      }
      ++count;
    });
  } catch (const line::LineError& e) {
    return NotRead(report, e.what(), start, json);
  }
  report.outcome = ToolOutcome::Listed;
  report.extra["count"] = count;
  return Conclude(report, start, json);
}

class RecordsCommand : public Command {
 public:
  void AddOptions(CLI::App& command, CommandOptions&) override {
    since_ = command
                 .add_option("--since", sinceText_,
                             "only updates from this UTC date or time on: "
                             "2026-12-21 or 2026-12-21T08:30")
                 ->type_name("TIME");
    command.add_option("--port", port_, "only updates on this port")->type_name("PORT");
    path_ =
        command
            .add_option("--records", recordsPath_,
                        std::string("the records file (default ") + kDefaultRecordsPathShown + ")")
            ->type_name("PATH");
    auto* server = command
                       .add_option("--server", server_,
                                   "read the line's table on this PostgreSQL server instead (a "
                                   "libpq URI or connection string)")
                       ->type_name("URL")
                       ->excludes(path_);
    command.add_option("--station", station_, "only updates of this station (with --server)")
        ->type_name("NAME")
        ->needs(server);
    command.add_flag("--pending", pending_, "only the records not yet sent to the line's server")
        ->excludes(server);
    auto* json = command.add_flag("--json", json_, "JSON Lines, one object per record");
    command.add_flag("--csv", csv_, "CSV with a header line")->excludes(json);
  }

  std::optional<std::string> Check(CommandOptions&) override {
    if (path_->count() > 0 && recordsPath_.empty()) return "--records: no file name";
    return std::nullopt;
  }

  int Run(CommandOptions& shared) override {
    bool json = shared.json;
    json = json || json_;
    RecordFilter filter;
    if (since_->count() > 0) {
      const auto since = NormalizeSince(sinceText_);
      if (!since) {
        return UsageError("records",
                          "--since: not a date or time such as 2026-12-21 or 2026-12-21T08:30: '" +
                              sinceText_ + "'",
                          json);
      }
      filter.since = *since;
    }
    if (!port_.empty()) {
      std::string error;
      const auto named = PortFromArgument(port_, error);
      if (!named) return UsageError("records", "--port: " + error, json);
      filter.port = *named;
    }
    if (server_) {
      line::LineFilter lineFilter;
      if (!filter.since.empty()) lineFilter.since = filter.since;
      if (!filter.port.empty()) lineFilter.port = filter.port;
      if (!station_.empty()) lineFilter.host = station_;
      return PrintServerRecords(*server_, lineFilter, json, csv_);
    }
    filter.unsentOnly = pending_;
    const bool named = path_->count() > 0;
    return PrintRecords(named ? fs::path(recordsPath_) : DefaultRecordsPath(), named, filter, json,
                        csv_);
  }

 private:
  CLI::Option* since_ = nullptr;
  std::string sinceText_;
  CLI::Option* path_ = nullptr;
  std::string port_;
  std::string recordsPath_;
  std::optional<std::string> server_;
  std::string station_;
  bool pending_ = false;
  bool json_ = false;
  bool csv_ = false;
};

// update --records: the store, opened (and proved writable) before anything
// is flashed, and the unit's started row once there is one.
class UpdateRecordsFile {
 public:
  // `port` and `fileName` as the command line named them, for a row whose
  // update ended before it found either.
  // With a server, the unit's row and any left from before are sent once
  // the unit has ended, in one bounded attempt; what does not go stays
  // pending in the file.
  UpdateRecordsFile(const fs::path& path, RecordStore::Access access, std::string port,
                    std::string fileName, std::optional<std::string> server, std::string station)
      : store_(path, access),
        port_(std::move(port)),
        fileName_(std::move(fileName)),
        server_(std::move(server)),
        station_(std::move(station)) {}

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
      return;
    }
    if (server_) Send(report);
  }

 private:
  // The port and the file as named when the update did not find them.
  Result Record(const Result& report) const {
    Result record = report;
    if (!record.port) record.port = port_;
    if (!record.file && !fileName_.empty()) record.file = FileInfo{fileName_, 0, {}};
    return record;
  }

  // The unit is flashed and recorded whatever the server does: its answer
  // changes neither the outcome nor the exit status.
  void Send(Result& report) {
    const SendOutcome sent = SendPending(store_, *server_, station_, kSendTimeout);
    report.extra["records_server"] = line::RedactServer(*server_);
    report.extra["records_pending"] = sent.pending;
    if (!sent.error.empty()) {
      std::fprintf(stderr,
                   "velkor-loader: records: %s (the record stays in %s, to be sent later)\n",
                   Printable(sent.error).c_str(), Printable(store_.Where()).c_str());
      std::fflush(stderr);
    }
  }

  static constexpr std::chrono::seconds kSendTimeout{3};

  RecordStore store_;
  std::string port_;
  std::string fileName_;
  std::optional<std::string> server_;
  std::string station_;
  std::optional<std::int64_t> row_;
};

class UpdateRecordsOption : public UpdateRecords {
 public:
  explicit UpdateRecordsOption(CLI::App& update) {
    option_ = update
                  .add_option("--records", path_,
                              "add a production record to this file; no unit is flashed without it")
                  ->type_name("PATH");
    // The station's workers: the station proved the file writable as it
    // started.
    update.add_flag("--records-proven", proven_)->group("")->needs(option_);
    server_.Add(update);
  }

  std::optional<std::string> Check() override {
    if (option_->count() > 0 && path_.empty()) return "--records: no file name";
    return std::nullopt;
  }

  std::optional<int> Open(CommandOptions& options) override {
    if (option_->count() == 0) {
      if (server_.option->count() > 0 && !server_.server.empty()) {
        return Refuse("update", ToolOutcome::UsageError, kUsage,
                      "--records-server: needs --records, the file the records are kept in first",
                      options.json);
      }
      return std::nullopt;
    }
    const auto server = server_.Server();
    if (server && options.verbosity == Verbosity::Verbose) {
      std::fprintf(stderr, "velkor-loader: records server: %s\n",
                   Printable(line::RedactServer(*server)).c_str());
    }
    std::shared_ptr<UpdateRecordsFile> records;
    try {
      records = std::make_shared<UpdateRecordsFile>(
          path_, proven_ ? RecordStore::Access::WriteProven : RecordStore::Access::Write,
          options.surface.port.value_or(""), options.surface.fileName, server, server_.Station());
    } catch (const RecordsError& e) {
      return Refuse("update", ToolOutcome::NotRecorded, kUsage, std::string("records: ") + e.what(),
                    options.json);
    }
    options.starting = [records](const Result& report) { records->Start(report); };
    options.concluded = [records](Result& report) { records->Conclude(report); };
    return std::nullopt;
  }

 private:
  bool proven_ = false;
  CLI::Option* option_ = nullptr;
  std::string path_;
  RecordsServerOptions server_;
};

}  // namespace

std::unique_ptr<Command> MakeRecordsCommand() { return std::make_unique<RecordsCommand>(); }

std::unique_ptr<UpdateRecords> AddUpdateRecords(CLI::App& update) {
  return std::make_unique<UpdateRecordsOption>(update);
}

}  // namespace velkor::cli
