// `station FILE --port PORT...`: many ports at once, unit after unit, one
// worker process per port, each an ordinary `update --json` of its port,
// with a production record per unit.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "Command.hpp"
#include "Console.hpp"
#include "ExitStatusHelp.hpp"
#include "FirmwareFacts.hpp"
#include "HttpOptions.hpp"
#include "PortArgument.hpp"
#include "PortSelect.hpp"
#include "Printable.hpp"
#include "Records.hpp"
#include "RecordsServer.hpp"
#include "Station.hpp"
#include "StationFeed.hpp"
#include "StationOutput.hpp"
#include "StationWorkers.hpp"
#include "velkor/line/Forwarder.hpp"
#include "velkor/line/LocalRecords.hpp"

namespace velkor::cli {

namespace fs = std::filesystem;

namespace {

int UsageError(const std::string& line, bool json) {
  return Refuse("station", ToolOutcome::UsageError, kUsage, line, json);
}

struct StationRun {
  std::string fileName;
  std::vector<std::string> signatureArgs;  // for each worker's update
  // The file's signature as the station found it at its start.
  std::optional<SignatureInfo> signature;
  bool unsignedAllowed = false;
  std::vector<std::string> ports;
  bool loop = false;
  bool highSpeed = false;
  bool json = false;
  std::optional<fs::path> records;
  std::optional<std::string> server;
  std::string station;
  std::optional<http::ServerOptions> http;
};

// At the end the forwarder gets this long to send the last units; what it
// has not sent by then goes with the station's next run.
constexpr auto kLastSendLimit = std::chrono::seconds(10);

// The station's view, which also tells the forwarder of each unit that
// ended and the operator of each new reason the server did not take the
// records.
class ForwardingView : public StationView {
 public:
  ForwardingView(StationView& view, line::Forwarder& forwarder, std::string file)
      : view_(view), forwarder_(forwarder), file_(std::move(file)) {}

  void OnPhase(const PortStatus& port) override {
    view_.OnPhase(port);
    if (port.phase != StationPhase::Updating) forwarder_.Notify();
  }
  void OnWorkerLine(const PortStatus& port, const std::string& line) override {
    view_.OnWorkerLine(port, line);
  }
  void OnText(const PortStatus& port, const std::string& text) override {
    view_.OnText(port, text);
  }
  void OnMadeResult(const PortStatus& port, const Result& result) override {
    view_.OnMadeResult(port, result);
  }
  void OnTick(const std::vector<PortStatus>& ports) override {
    ReportServer(true);
    view_.OnTick(ports);
  }
  void OnEnd(const StationSummary& summary) override { view_.OnEnd(summary); }
  bool Failed() const override { return view_.Failed(); }

  // A reason once, when it first comes; the records wait in the file. Once
  // an outage told of is over, how many records went after it.
  void ReportServer(bool running) {
    const auto status = forwarder_.Status();
    if (status.lastError != shown_) {
      shown_ = status.lastError;
      if (!shown_.empty()) {
        Say(Printable(shown_) + " (the records stay in " + Printable(file_) + ", to be sent later)",
            running);
        outageShown_ = true;
      }
    }
    if (status.recoveries != recoveries_) {
      recoveries_ = status.recoveries;
      if (std::exchange(outageShown_, false)) {
        const std::uint64_t n = status.recoveredSent;
        Say("records server reachable again, " + std::to_string(n) +
                (n == 1 ? " record sent" : " records sent"),
            running);
      }
    }
  }

 private:
  // While the station runs, where the workers' texts go (above a live
  // table); after it, on stderr.
  void Say(const std::string& text, bool running) {
    PortStatus station;
    station.port = "velkor-loader: station";
    if (running) {
      view_.OnText(station, text);
    } else {
      std::fprintf(stderr, "%s: %s\n", station.port.c_str(), text.c_str());
      std::fflush(stderr);
    }
  }

  StationView& view_;
  line::Forwarder& forwarder_;
  const std::string file_;
  std::string shown_;
  bool outageShown_ = false;
  std::uint64_t recoveries_ = 0;
};

// Until the file has nothing left to send and the forwarder has seen so,
// the server has failed (a round under way may still find it back), or the
// limit has passed; then what the operator has not been told of the server.
void AwaitLastSend(const fs::path& file, line::Forwarder& forwarder, ForwardingView& view) {
  const auto deadline = std::chrono::steady_clock::now() + kLastSendLimit;
  RecordFilter unsent;
  unsent.unsentOnly = true;
  unsent.limit = 1;
  forwarder.Notify();
  const auto serverAnswers = [&] {
    const auto status = forwarder.Status();
    return status.lastError.empty() || status.inRound;
  };
  while (std::chrono::steady_clock::now() < deadline && serverAnswers()) {
    try {
      if (RecordStore(file, RecordStore::Access::Read).Query(unsent).empty() &&
          !forwarder.Status().away) {
        break;
      }
    } catch (const RecordsError&) {
      // Another process holds the file just now.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  view.ReportServer(false);
}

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
        // The station sends the records to the server itself.
        if (store) {
          argv.insert(argv.end(), {"--records", store->Path().string(), "--records-proven",
                                   "--records-server", ""});
        }
        argv.insert(argv.end(), run.signatureArgs.begin(), run.signatureArgs.end());
      } else {
        argv.insert(argv.end(), {"version", "--port", port});
      }
      if (run.highSpeed) argv.push_back("--high-speed");
      return argv;
    });
    // The page's server listens before the first unit, and its address is
    // told once: on stderr and in the first JSON object.
    std::unique_ptr<http::Server> server;
    nlohmann::ordered_json first;
    if (run.http) {
      server = std::make_unique<http::Server>(*run.http);
      try {
        server->Bind();
      } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "velkor-loader: station: --http: %s\n", e.what());
        return kFailed;
      }
      std::fprintf(stderr, "velkor-loader: station page: %s\n", server->Url().c_str());
      std::fflush(stderr);
      first = {{"http_url", server->Url()}};
    }
    const auto view = MakeStationView(run.json                        ? StationOutput::Json
                                      : IsTerminal(stdout) && redraws ? StationOutput::Table
                                                                      : StationOutput::Plain,
                                      stdout, stderr, first);
    StationView* shown = view.get();
    std::unique_ptr<http::StationFeed> feed;
    if (server) {
      http::StationSetup setup;
      setup.station = run.station;
      setup.ports = run.ports;
      std::string unreadable;
      if (const auto facts = ReadFirmwareFacts(run.fileName, unreadable)) {
        setup.file = {{"path", facts->path},
                      {"size", facts->size},
                      {"sha256", facts->sha256.empty() ? nlohmann::ordered_json(nullptr)
                                                       : nlohmann::ordered_json(facts->sha256)},
                      {"signature", SignatureJson(run.signature)},
                      {"unsigned_allowed", run.unsignedAllowed}};
      } else {
        setup.file = {{"path", run.fileName}, {"size", nullptr}, {"sha256", nullptr}};
      }
      if (store) setup.records = store->Path();
      if (store && run.server) setup.server = line::RedactServer(*run.server);
      setup.streamLimit = run.http->streamLimit;
      feed = std::make_unique<http::StationFeed>(*view, std::move(setup));
      feed->Serve(*server);
      server->Start();
      shown = feed.get();
    }
    // The server ends before the feed it reads.
    struct StopFirst {
      http::Server* server;
      ~StopFirst() {
        if (server) server->Stop();
      }
    } stopFirst{server.get()};
    StationOptions options;
    options.fileName = run.fileName;
    options.signature = run.signature;
    options.unsignedAllowed = run.unsignedAllowed;
    options.ports = run.ports;
    options.loop = run.loop;
    options.stopSignal = [] { return InterruptSignal(); };
    if (!store || !run.server) return RunStation(options, *runners, store.get(), *shown);
    line::LocalUnsent unsent(store->Path(), run.station);
    line::Forwarder forwarder(unsent, *run.server);
    ForwardingView forwarding(*shown, forwarder, store->Path().string());
    const int status = RunStation(options, *runners, store.get(), forwarding);
    AwaitLastSend(store->Path(), forwarder, forwarding);
    return status;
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
  void AddOptions(CLI::App& command, CommandOptions& shared) override {
    command.add_option("FILE", file_, "firmware image file (.VKR)")->required();
    AddSignatureOptions(command, shared);
    command.add_option("-p,--port", ports_, "a port to flash on (repeat for each port)")
        ->type_name("PORT")
        ->required()
        ->allow_extra_args(false);
    command.add_flag("--loop", loop_,
                     "after each unit wait for it to be removed and the next one to answer on "
                     "the same port, until Ctrl-C");
    command.add_flag("--high-speed", highSpeed_,
                     "High Speed Direct Connection: wake the controller at 38400 baud first");
    path_ = command
                .add_option("--records", recordsPath_,
                            std::string("production records file (default ") +
                                kDefaultRecordsPathShown + ")")
                ->type_name("PATH");
    auto* none =
        command.add_flag("--no-records", noRecords_, "keep no production records")->excludes(path_);
    server_.Add(command);
    server_.option->excludes(none);
    http_.Add(command, "serve the station's page, events and metrics on [ADDR:]PORT");
  }

  std::optional<std::string> Check(CommandOptions&) override {
    if (path_->count() > 0 && recordsPath_.empty()) return "--records: no file name";
    return std::nullopt;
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
      const bool named = path_->count() > 0;
      options.records = named ? fs::path(recordsPath_) : DefaultRecordsPath();
      if (!named) {
        std::error_code ec;
        fs::create_directories(options.records->parent_path(), ec);
        if (ec) {
          return Refuse("station", ToolOutcome::NotRecorded, kUsage,
                        "records: " + options.records->parent_path().string() + ": " + ec.message(),
                        json);
        }
      }
    }
    if (!noRecords_) {
      options.server = server_.Server();
      options.station = server_.Station();
      if (options.server && shared.verbosity == Verbosity::Verbose) {
        std::fprintf(stderr, "velkor-loader: records server: %s, station %s\n",
                     Printable(line::RedactServer(*options.server)).c_str(),
                     Printable(options.station).c_str());
      }
    }
    if (const auto error = http_.Resolve(options.http)) return UsageError(*error, json);
    if (options.http && options.station.empty()) options.station = server_.Station();
    if (const auto refused = CheckSignature(shared, options)) return *refused;
    for (const auto& key : shared.trustedKeys) {
      options.signatureArgs.insert(options.signatureArgs.end(), {"--trusted-key", key});
    }
    if (shared.requireSignature) options.signatureArgs.push_back("--require-signature");
    if (shared.allowUnsigned) options.signatureArgs.push_back("--allow-unsigned");
    return RunStationCommand(options);
  }

 private:
  // Once, before any worker starts: a file that no unit would take ends the
  // station, as it would end each unit's update. Each worker checks the
  // bytes it reads again.
  std::optional<int> CheckSignature(const CommandOptions& shared, StationRun& run) const {
    const auto start = std::chrono::steady_clock::now();
    SignaturePolicy policy;
    if (const auto error = LoadSignaturePolicy(shared, policy))
      return UsageError(*error, shared.json);
    std::string reason;
    const auto facts = ReadFirmwareFacts(file_, reason);
    if (!facts || facts->Oversized()) return std::nullopt;  // each unit says why
    const SignatureDecision signature = Decide(file_, facts->head, policy);
    run.signature = signature.verdict.Info();
    run.unsignedAllowed = signature.unsignedAllowed;
    // Once for the station: its workers are quiet.
    if (signature.unsignedAllowed && shared.verbosity != Verbosity::Quiet) {
      TellUnsignedAllowed(file_);
    }
    if (signature.admitted) return std::nullopt;
    const std::string_view text = Describe(Outcome::NotSigned).text;
    std::fprintf(stderr, "%.*s\nvelkor-loader: %s\n", static_cast<int>(text.size()), text.data(),
                 Printable(signature.detail).c_str());
    Result report;
    report.command = "station";
    report.outcome = Outcome::NotSigned;
    report.exitStatus = StatusFor(Outcome::NotSigned);
    report.message = std::string(text);
    report.file = facts->Info();
    report.file->signature = signature.verdict.Info();
    return Conclude(report, start, shared.json);
  }

  std::string file_;
  std::vector<std::string> ports_;
  bool loop_ = false;
  bool highSpeed_ = false;
  CLI::Option* path_ = nullptr;
  std::string recordsPath_;
  bool noRecords_ = false;
  RecordsServerOptions server_;
  HttpOptions http_;
};

}  // namespace

std::unique_ptr<Command> MakeStationCommand() { return std::make_unique<StationCommand>(); }

}  // namespace velkor::cli
