// `station FILE --port PORT...`: many ports at once, unit after unit, one
// worker process per port, each an ordinary `update --json` of its port,
// with a production record per unit.
#include <algorithm>
#include <cstdio>

#include "Command.hpp"
#include "Console.hpp"
#include "ExitStatusHelp.hpp"
#include "PortArgument.hpp"
#include "PortSelect.hpp"
#include "Printable.hpp"
#include "Records.hpp"
#include "Station.hpp"
#include "StationOutput.hpp"
#include "StationWorkers.hpp"

namespace velkor::cli {

namespace fs = std::filesystem;

namespace {

int UsageError(const std::string& line, bool json) {
  return Refuse("station", ToolOutcome::UsageError, kUsage, line, json);
}

struct StationRun {
  std::string fileName;
  std::vector<std::string> ports;
  bool loop = false;
  bool highSpeed = false;
  bool json = false;
  std::optional<fs::path> records;
};

int RunStationCommand(const StationRun& run) {
  const bool redraws = PrepareStationConsole(stdout);
  try {
    std::unique_ptr<RecordStore> store;
    if (run.records)
      store = std::make_unique<RecordStore>(*run.records, RecordStore::Access::Write);
    const auto runners = MakeStationWorkers([&](const std::string& port, bool update) {
      std::vector<std::string> argv;
      if (update) {
        // Quiet: the JSON carries the progress; stderr keeps the error texts.
        argv.insert(argv.end(), {"-q", "update", run.fileName, "--port", port, "--json"});
        // The worker writes its unit's started row before the first program
        // byte, and completes it: a unit is flashed only once it is recorded.
        if (store) argv.insert(argv.end(), {"--records", store->Path().string()});
      } else {
        argv.insert(argv.end(), {"version", "--port", port});
      }
      if (run.highSpeed) argv.push_back("--high-speed");
      return argv;
    });
    const auto view = MakeStationView(!run.json && IsTerminal(stdout) && redraws, stdout, stderr);
    StationOptions options;
    options.fileName = run.fileName;
    options.ports = run.ports;
    options.loop = run.loop;
    options.stopSignal = [] { return InterruptSignal(); };
    return RunStation(options, *runners, store.get(), *view);
  } catch (const RecordsError& e) {
    return Refuse("station", ToolOutcome::NotRecorded, kUsage, std::string("records: ") + e.what(),
                  run.json);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velkor-loader: station: %s\n", e.what());
    return kFailed;
  }
}

class StationCommand : public Command {
 public:
  void AddOptions(CLI::App& command, CommandOptions&) override {
    command.add_option("FILE", file_, "firmware image file (.VKR)")->required();
    command.add_option("--port", ports_, "a port to flash on (repeat for each port)")
        ->type_name("PORT")
        ->required()
        ->allow_extra_args(false);
    command.add_flag("--loop", loop_,
                     "after each unit wait for it to be removed and the next one to answer on "
                     "the same port, until Ctrl-C");
    command.add_flag("--high-speed", highSpeed_,
                     "High Speed Direct Connection: wake the controller at 38400 baud first");
    auto* path = command
                     .add_option("--records", recordsPath_,
                                 std::string("production records file (default ") +
                                     kDefaultRecordsPathShown + ")")
                     ->type_name("PATH");
    command.add_flag("--no-records", noRecords_, "keep no production records")->excludes(path);
  }

  int Run(CommandOptions& shared) override {
    const bool json = shared.json;
    StationRun options;
    options.fileName = file_;
    options.loop = loop_;
    options.highSpeed = highSpeed_;
    options.json = json;
    for (const auto& arg : ports_) {
      // usb:... and serial:... become the one port whose identity matches,
      // so that a port named twice is found either way.
      const PortSelection chosen = SelectPort(arg);
      if (!chosen.error.empty()) return UsageError(chosen.error, json);
      std::string error;
      const auto named = PortFromArgument(chosen.port, error);
      if (!named) return UsageError("--port: " + error, json);
      // Named as the loader names it ("COM7", an absolute path), so equal
      // text is the same port.
      if (std::find(options.ports.begin(), options.ports.end(), *named) != options.ports.end()) {
        return UsageError("--port: " + *named + " is given twice", json);
      }
      options.ports.push_back(*named);
    }
    if (!noRecords_) {
      options.records = recordsPath_.empty() ? DefaultRecordsPath() : fs::path(recordsPath_);
      if (recordsPath_.empty()) {
        std::error_code ec;
        fs::create_directories(options.records->parent_path(), ec);
        if (ec) {
          return Refuse("station", ToolOutcome::NotRecorded, kUsage,
                        "records: " + options.records->parent_path().string() + ": " + ec.message(),
                        json);
        }
      }
    }
    return RunStationCommand(options);
  }

 private:
  std::string file_;
  std::vector<std::string> ports_;
  bool loop_ = false;
  bool highSpeed_ = false;
  std::string recordsPath_;
  bool noRecords_ = false;
};

}  // namespace

std::unique_ptr<Command> MakeStationCommand() { return std::make_unique<StationCommand>(); }

}  // namespace velkor::cli
