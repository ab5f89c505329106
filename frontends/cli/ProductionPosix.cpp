/*
 * Adds the station and records commands and update's --records option, and runs what was chosen.
 * The constructor binds the options to members, so the object must stay in place until CLI11 has
 * parsed the command line; Run then reads those members. For an update with --records, Run opens
 * the store, and AddRecorder, called after it, hands the shared UpdateRecords to the update's
 * hooks. There Start writes the first row and Conclude completes it.
 */
#include <algorithm>
#include <cstdio>

#include "ExitStatus.hpp"
#include "PortArgument.hpp"
#include "PortSelect.hpp"
#include "Printable.hpp"
#include "Production.hpp"
#include "Records.hpp"
#include "Station.hpp"

namespace velkor::cli {

namespace fs = std::filesystem;

namespace {

// Text for the help only; the path in use comes from DefaultRecordsPath().
constexpr const char* kDefaultPath = "${XDG_DATA_HOME:-~/.local/share}/velkor-loader/records.db";

int UsageError(const char* command, const std::string& line, bool json) {
  return Refuse(command, "usage_error", kUsage, line, json);
}

// `named`: the path came from --records, so a missing file is a mistake
// rather than a line that has recorded nothing yet.
int PrintRecords(const fs::path& path, bool named, const RecordFilter& filter, bool json,
                 bool csv) {
  const auto start = std::chrono::steady_clock::now();
  Report report;
  report.command = "records";
  std::vector<ProductionRecord> records;
  std::error_code ec;
  // `ec` stays clear for a file that is simply missing and is set when the path could not be
  // examined, for example for lack of permission on a directory. The message below tells the two
  // apart.
  const bool exists = fs::exists(path, ec);
  if (named && !exists) {
    return UsageError("records",
                      "--records: " + Printable(path.string()) + ": " +
                          (ec ? ec.message() : std::string("no such file")),
                      json);
  }
  try {
    // The store is a temporary that is gone before printing begins. A default file that does not
    // exist is not opened, and the listing is then empty.
    if (exists) records = RecordStore(path, RecordStore::Access::Read).Query(filter);
  } catch (const RecordsError& e) {
    const std::string line = std::string("records: ") + e.what();
    std::fprintf(stderr, "velkor-loader: %s\n", line.c_str());
    report.outcome = "error";
    report.exitStatus = kFailed;
    report.message = line;
    return Conclude(report, start, json);
  }
  // JSON wins over CSV. The exclusion between the two flags covers only the records command's own
  // --json, so the --json of the whole command line can still arrive together with --csv.
  if (json) {
    PrintRecordsJson(stdout, records);
  } else if (csv) {
    PrintRecordsCsv(stdout, records);
  } else {
    PrintRecordsTable(stdout, records);
  }
  report.outcome = "listed";
  report.extra["records"] = path.string();
  report.extra["count"] = records.size();
  return Conclude(report, start, json);
}

}  // namespace

// update --records: the store, opened (and proved writable) before anything
// is flashed, and the unit's started row once there is one.
class UpdateRecords {
 public:
  // `port` and `fileName` as the command line named them, for a row whose
  // update ended before it found either.
  UpdateRecords(const fs::path& path, std::string port, std::string fileName)
      : store_(path, RecordStore::Access::Write),
        port_(std::move(port)),
        fileName_(std::move(fileName)) {}

  // Runs as the update's `starting` hook. A failed write leaves it as NotRecorded, an exception
  // that the code calling the hook must let stop the update. row_ is set only when the store has
  // taken the row.
  void Start(const Report& report) {
    try {
      row_ = store_.Start(Record(report));
    } catch (const RecordsError& e) {
      throw NotRecorded(std::string("velkor-loader: records: not recorded: ") + e.what() +
                        " (the controller was not told to program)");
    }
  }

  // The result says whether its record was written; an update that was, but
  // whose record was not, ends with status 1.
  void Conclude(Report& report) {
    // Set to false first, so that the early return and a failed write both leave it so; it turns
    // true only after the store call has returned.
    report.extra["recorded"] = false;
    if (report.outcome == "not_recorded") return;
    try {
      const ProductionRecord record = Record(report);
      // With a started row, that row is completed. Without one the update ended before Start, and
      // a whole row is added instead, so failed attempts are recorded too.
      if (row_) {
        store_.Complete(*row_, record);
      } else {
        store_.Add(record);
      }
      report.extra["recorded"] = true;
    } catch (const RecordsError& e) {
      std::fprintf(stderr, "velkor-loader: records: not recorded: %s\n", e.what());
      std::fflush(stderr);
      // Only a success is downgraded; an update that failed keeps its own exit status.
      if (report.exitStatus == kOk) report.exitStatus = kFailed;
    }
  }

 private:
  ProductionRecord Record(const Report& report) const {
    return RecordFromResult(ToJson(report), port_, fileName_);
  }

  RecordStore store_;
  std::string port_;
  std::string fileName_;
  // The row Start wrote, for Conclude to complete; empty until then.
  std::optional<std::int64_t> row_;
};

ProductionCommands::ProductionCommands(CLI::App& app, CLI::App& update) : update_(&update) {
  station_ = app.add_subcommand(
      "station",
      "Write FILE into the controllers on several ports at once, one worker process per port: "
      "a live table on a terminal; when stdout is not a terminal, or with --json, JSON Lines "
      "(Linux only; not in the Windows build)");
  station_->add_option("FILE", file_, "firmware image file (.VKR)")->required();
  // Each --port takes one value. Without allow_extra_args(false) a vector option would go on
  // collecting, and in "station --port COM7 FILE" it would take FILE as a second port.
  station_->add_option("--port", ports_, "a port to flash on (repeat for each port)")
      ->type_name("PORT")
      ->required()
      ->allow_extra_args(false);
  station_->add_flag("--loop", loop_,
                     "after each unit wait for it to be removed and the next one to answer on "
                     "the same port, until Ctrl-C");
  station_->add_flag("--high-speed", highSpeed_,
                     "High Speed Direct Connection: wake the controller at 38400 baud first");
  auto* path =
      station_
          ->add_option("--records", recordsPath_,
                       std::string("production records file (default ") + kDefaultPath + ")")
          ->type_name("PATH");
  station_->add_flag("--no-records", noRecords_, "keep no production records")->excludes(path);

  // Kept apart from recordsPath_ because an empty value has another meaning here: the update keeps
  // no record, where station and records fall back to the default path.
  update
      .add_option("--records", updateRecordsPath_,
                  "add a production record to this file; no unit is flashed without it")
      ->type_name("PATH");

  records_ = app.add_subcommand(
      "records", "Print the production records (Linux only; not in the Windows build)");
  records_
      ->add_option("--since", since_,
                   "only updates from this UTC date or time on: "
                   "2026-12-21 or 2026-12-21T08:30")
      ->type_name("TIME");
  records_->add_option("--port", port_, "only updates on this port")->type_name("PORT");
  // Bound to the same member as the station's --records.
  records_
      ->add_option("--records", recordsPath_,
                   std::string("the records file (default ") + kDefaultPath + ")")
      ->type_name("PATH");
  auto* json = records_->add_flag("--json", json_, "JSON Lines, one object per record");
  records_->add_flag("--csv", csv_, "CSV with a header line")->excludes(json);
}

const char* ProductionCommands::Synopsis() {
  return "       velkor-loader [--json] station FILE --port PORT... [--loop] [--high-speed]\n"
         "                     [--records PATH | --no-records]\n"
         "       velkor-loader [--json] records [--since TIME] [--port PORT] [--records PATH]\n"
         "                     [--json | --csv]\n";
}

std::optional<std::string> ProductionCommands::NotInThisBuild(std::string_view) {
  return std::nullopt;
}

void ProductionCommands::AddRecorder(CommandOptions& options) const {
  // Empty unless Run has opened a store, so calling this before Run would leave the update without
  // a recorder.
  if (!updateRecords_) return;
  // Each hook holds its own shared_ptr copy, so the store stays open as long as either hook
  // exists, even if this object is gone.
  options.starting = [records = updateRecords_](const Report& report) { records->Start(report); };
  options.concluded = [records = updateRecords_](Report& report) { records->Conclude(report); };
}

std::optional<int> ProductionCommands::Run(bool json, const SurfaceOptions& update) {
  // Opening for writing here makes an unusable records file end the command before the update
  // begins. On success control falls through to the nullopt at the end, and the caller carries on
  // with the update.
  if (update_->parsed() && !updateRecordsPath_.empty()) {
    try {
      updateRecords_ = std::make_shared<UpdateRecords>(updateRecordsPath_, update.port.value_or(""),
                                                       update.fileName);
    } catch (const RecordsError& e) {
      return Refuse("update", "not_recorded", kUsage, std::string("records: ") + e.what(), json);
    }
  }
  if (station_->parsed()) {
    StationOptions options;
    options.fileName = file_;
    options.loop = loop_;
    options.highSpeed = highSpeed_;
    options.json = json;
    for (const auto& arg : ports_) {
      // usb:... and serial:... become the one port whose identity matches,
      // so that a port named twice is found either way.
      const PortSelection chosen = SelectPort(arg);
      // The first bad port ends the command, so no worker starts on the ports before it.
      if (!chosen.error.empty()) return UsageError("station", chosen.error, json);
      std::string error;
      const auto named = PortFromArgument(chosen.port, error);
      if (!named) return UsageError("station", "--port: " + error, json);
      // Named as the loader names it ("COM7", an absolute path), so equal
      // text is the same port.
      if (std::find(options.ports.begin(), options.ports.end(), *named) != options.ports.end()) {
        return UsageError("station", "--port: " + *named + " is given twice", json);
      }
      options.ports.push_back(*named);
    }
    if (!noRecords_) {
      options.records = recordsPath_.empty() ? DefaultRecordsPath() : fs::path(recordsPath_);
      // Only the default location gets its directories created. A path given with --records is
      // used as it stands, so a mistyped one creates no directories here. Directories that already
      // exist are no error.
      if (recordsPath_.empty()) {
        std::error_code ec;
        fs::create_directories(options.records->parent_path(), ec);
        if (ec) {
          return Refuse("station", "not_recorded", kUsage,
                        "records: " + options.records->parent_path().string() + ": " + ec.message(),
                        json);
        }
      }
    }
    return RunStation(options);
  }
  if (records_->parsed()) {
    // --json counts whether it stands before or after the command's name.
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
      // Goes through PortFromArgument as the station's ports do, but without the SelectPort step
      // before it.
      const auto named = PortFromArgument(port_, error);
      if (!named) return UsageError("records", "--port: " + error, json);
      filter.port = *named;
    }
    return PrintRecords(recordsPath_.empty() ? DefaultRecordsPath() : fs::path(recordsPath_),
                        !recordsPath_.empty(), filter, json, csv_);
  }
  // Neither command was chosen; this is not a status, and the caller goes on.
  return std::nullopt;
}

}  // namespace velkor::cli
