// `serve`: the line at a glance, a long-running read-only page over the
// line's records server. It opens no serial port and flashes nothing; its
// database role needs only to read the views.
#include <chrono>
#include <cstdio>
#include <thread>

#include "Command.hpp"
#include "Console.hpp"
#include "ExitStatusHelp.hpp"
#include "HelpTexts.hpp"
#include "HttpOptions.hpp"
#include "LineView.hpp"
#include "Printable.hpp"
#include "RecordsServer.hpp"
#include "velkor/line/LineStore.hpp"

namespace velkor::cli {

namespace {

// Settles the records server and then the listening address, refusing with a usage error when
// either is missing, before the HTTP server is made. The view is registered on that server, which
// is then bound and started. From there the calling thread only polls for an interrupt every 100
// ms, then stops the server. The command and the view share one log on stderr.
void Log(const std::string& line) {
  std::fprintf(stderr, "velkor-loader: serve: %s\n", Printable(line).c_str());
  std::fflush(stderr);
}

class ServeCommand : public Command {
 public:
  void AddOptions(CLI::App& command, CommandOptions&) override {
    server_ = command
                  .add_option("--records-server", serverText_,
                              "the line's PostgreSQL server (a libpq URI or connection "
                              "string; default " +
                                  EnvShown("VELKOR_RECORDS_SERVER") + ", else the line in " +
                                  production::kRecordsServerFileShown + ")")
                  ->type_name("URL");
    http_.Add(command, "serve the line's page on [ADDR:]PORT");
    // The range is checked while parsing, so Run converts the value as it is: 1 minute up to 1440,
    // one day.
    command
        .add_option("--quiet-after", quietMinutes_,
                    "mark a station quiet after this many minutes without a unit (default 30)")
        ->type_name("MINUTES")
        ->check(CLI::Range(1, 24 * 60));
  }

  int Run(CommandOptions& shared) override {
    const auto usage = [&](const std::string& line) {
      return Refuse("serve", ToolOutcome::UsageError, kUsage, line, shared.json);
    };
    const auto server = ResolveRecordsServer(server_, serverText_);
    if (!server) {
      return usage(
          "--records-server: name the line's records server (or set "
          "VELKOR_RECORDS_SERVER)");
    }
    // Stays empty when no address was given; Resolve reports no error for that, so it is refused
    // separately.
    std::optional<http::ServerOptions> listen;
    if (const auto error = http_.Resolve(listen)) return usage(*error);
    if (!listen) return usage("--http: name the [ADDR:]PORT to serve on (or set VELKOR_HTTP)");

    // Before Bind, so that a Ctrl-C during startup still ends through the loop below and its Stop.
    InstallInterruptHandler();
    http::LineViewOptions options;
    options.server = *server;
    options.watch.quietAfter = std::chrono::minutes(quietMinutes_);
    options.streamLimit = listen->streamLimit;
    options.log = Log;
    http::Server page(*listen);
    // Declared after the server, so destroyed before it: both ways out must call Stop while the
    // view still exists.
    http::LineView view(options);
    view.Serve(page);
    try {
      page.Bind();
    } catch (const std::runtime_error& e) {
      Log("--http: " + std::string(e.what()));
      // As below: the view's event stream goes before the server would
      // close it.
      page.Stop();
      return kFailed;
    }
    page.Start();
    // The connection string can hold a password, so only its redacted form is logged.
    Log("the line's page: " + page.Url() + " (records server " + line::RedactServer(*server) + ")");
    while (!Interrupted()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The server ends before the view it reads.
    page.Stop();
    // An interrupt is the normal end here, so it gives kOk and not a signal's status.
    return kOk;
  }

 private:
  CLI::Option* server_ = nullptr;
  std::string serverText_;
  HttpOptions http_;
  int quietMinutes_ = 30;
};

}  // namespace

std::unique_ptr<Command> MakeServeCommand() { return std::make_unique<ServeCommand>(); }

}  // namespace velkor::cli
