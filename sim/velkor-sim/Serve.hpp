// Serving one controller model on a pseudo-terminal, in real time.
#pragma once

#include <optional>
#include <string>

#include "velkor/ControllerModel.hpp"

namespace velkor::simtool {

enum class Verbosity { Quiet, Normal, Verbose };

struct ServeOptions {
  sim::ModelConfig model;
  std::optional<int> link;  // COM number to link in the loader's ports folder
  std::string imageOut;     // MCU 1's image here, MCU 2's at imageOut + ".2"
  std::string receivedOut;  // every byte from the loader, appended as it arrives
  // One line for every read from the loader: monotonic microseconds, the
  // byte count and the line rate, so the wire's silences can be judged.
  std::string timingOut;
  // Every write towards the loader, stamped on the clock of velkor-loader's
  // --trace, so that the two can be laid side by side.
  std::string sentOut;
  // Bytes towards the loader reach it this much after the controller sent
  // them, as through a USB adapter's latency timer.
  std::int64_t latencyUs = 0;
  // Awake this long before each byte is due, looking instead of sleeping, so
  // that bytes leave on time whatever the machine's wake-up latency, as a
  // controller's UART would send them. Costs CPU; 0 sleeps until due.
  std::int64_t wakeEarlyUs = 0;
  Verbosity verbosity = Verbosity::Normal;
};

// Runs until SIGINT, SIGTERM or SIGHUP. Returns the process exit status:
// 0 after a signal, 1 when the pseudo-terminal or the link cannot be set up.
int Serve(const ServeOptions& options);

}  // namespace velkor::simtool
