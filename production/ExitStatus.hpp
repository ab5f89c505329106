// Exit statuses of velkor-loader, one per kind of failure, so that a
// production-line script can tell a wrong file from a missing controller.
#pragma once

#include <csignal>
#include <string>
#include <string_view>

#include "velkor/Outcome.hpp"

namespace velkor::production {

enum ExitStatus : int {
  kOk = 0,
  kFailed = 1,         // transfer failed, no version reply, any other error
  kUsage = 2,          // bad command line, a port text that names no port, no trace file
  kFileProblem = 3,    // file cannot be opened, wrong size, not for this controller, wrong digest,
                       // not signed by a trusted key where that is required
  kNoController = 4,   // no motor controller answered
  kNotSupported = 5,   // controller not user-upgradeable or not supported
  kInterrupted = 128,  // plus the signal number: 130 for Ctrl-C
};

// The status for a command that ended with this outcome (Ctrl-C: 130; the
// caller adds the signal that really came).
int StatusFor(Outcome outcome);

}  // namespace velkor::production
