#include <algorithm>
#include <cstdio>

#include "ExitStatus.hpp"
#include "PortArgument.hpp"
#include "PortSelect.hpp"
#include "Production.hpp"
#include "Records.hpp"
#include "Station.hpp"

namespace velkor::cli {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultPath = "${XDG_DATA_HOME:-~/.local/share}/velkor-loader/records.db";

int UsageError(const std::string& what) {
  std::fprintf(stderr, "velkor-loader: %s\n", what.c_str());
  return kUsage;
}

int PrintRecords(const fs::path& path, const RecordFilter& filter, bool json, bool csv) {
  std::vector<ProductionRecord> records;
  try {
    // No file yet: nothing has been recorded.
    if (fs::exists(path)) records = RecordStore(path, RecordStore::Access::Read).Query(filter);
  } catch (const RecordsError& e) {
    std::fprintf(stderr, "velkor-loader: records: %s\n", e.what());
    return kFailed;
  }
  if (json) {
    PrintRecordsJson(stdout, records);
  } else if (csv) {
    PrintRecordsCsv(stdout, records);
  } else {
    PrintRecordsTable(stdout, records);
  }
  return kOk;
}

}  // namespace

ProductionCommands::ProductionCommands(CLI::App& app, CLI::App& update) : update_(&update) {
  station_ = app.add_subcommand(
      "station",
      "Write FILE into the controllers on several ports at once, one worker process per port "
      "(Linux only; not in the Windows build)");
  station_->add_option("FILE", file_, "firmware image file (.VKR)")->required();
  station_->add_option("--port", ports_, "a port to flash on (repeat for each port)")
      ->required()
      ->allow_extra_args(false);
  station_->add_flag("--loop", loop_,
                     "after each unit wait for it to be removed and the next one to answer on "
                     "the same port, until Ctrl-C");
  station_->add_flag("--high-speed", highSpeed_,
                     "High Speed Direct Connection: wake the controller at 38400 baud first");
  auto* path =
      station_->add_option("--records", recordsPath_,
                           std::string("production records file (default ") + kDefaultPath + ")");
  station_->add_flag("--no-records", noRecords_, "keep no production records")->excludes(path);

  update.add_option("--records", updateRecords_, "add a production record to this file");

  records_ = app.add_subcommand(
      "records", "Print the production records (Linux only; not in the Windows build)");
  records_->add_option("--since", since_,
                       "only updates from this UTC date or time on: "
                       "2026-12-21 or 2026-12-21T08:30");
  records_->add_option("--port", port_, "only updates on this port");
  records_->add_option("--records", recordsPath_,
                       std::string("the records file (default ") + kDefaultPath + ")");
  auto* json = records_->add_flag("--json", json_, "JSON Lines, one object per record");
  records_->add_flag("--csv", csv_, "CSV with a header line")->excludes(json);
}

std::function<void(const Report&)> ProductionCommands::UpdateRecorder() const {
  if (!update_->parsed() || updateRecords_.empty()) return {};
  return [path = updateRecords_](const Report& report) {
    try {
      RecordStore(path, RecordStore::Access::Write)
          .Add(RecordFromResult(ToJson(report), report.port.value_or("")));
    } catch (const RecordsError& e) {
      std::fprintf(stderr, "velkor-loader: records: not recorded: %s\n", e.what());
    }
  };
}

std::optional<int> ProductionCommands::Run(bool json) const {
  try {
    if (update_->parsed() && !updateRecords_.empty()) {
      RecordStore(updateRecords_, RecordStore::Access::Write);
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
        if (!chosen.error.empty()) return UsageError(chosen.error);
        std::string error;
        const auto named = PortFromArgument(chosen.port, error);
        if (!named) return UsageError("--port: " + error);
        // Named as the loader names it ("COM7", an absolute path), so equal
        // text is the same port.
        if (std::find(options.ports.begin(), options.ports.end(), *named) != options.ports.end()) {
          return UsageError("--port: " + *named + " is given twice");
        }
        options.ports.push_back(*named);
      }
      if (!noRecords_) {
        options.records = recordsPath_.empty() ? DefaultRecordsPath() : fs::path(recordsPath_);
        if (recordsPath_.empty()) fs::create_directories(options.records->parent_path());
      }
      return RunStation(options);
    }
    if (records_->parsed()) {
      RecordFilter filter;
      if (!since_.empty()) {
        const auto since = NormalizeSince(since_);
        if (!since) return UsageError("--since: not a date such as 2026-12-21: " + since_);
        filter.since = *since;
      }
      if (!port_.empty()) {
        std::string error;
        const auto named = PortFromArgument(port_, error);
        if (!named) return UsageError("--port: " + error);
        filter.port = *named;
      }
      return PrintRecords(recordsPath_.empty() ? DefaultRecordsPath() : fs::path(recordsPath_),
                          filter, json || json_, csv_);
    }
  } catch (const RecordsError& e) {
    return UsageError(std::string("records: ") + e.what());
  } catch (const fs::filesystem_error& e) {
    return UsageError(std::string("records: ") + e.what());
  }
  return std::nullopt;
}

}  // namespace velkor::cli
