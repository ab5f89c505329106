// The line's records server: which one the command line names, and one
// bounded round of sending a records file's pending rows to it.
#pragma once

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "Records.hpp"

namespace velkor::cli {

// --records-server SERVER (an empty one: none), else $VELKOR_RECORDS_SERVER,
// else the first line of production::RecordsServerFile() that is neither blank nor a "#"
// comment, without its surrounding blanks. Nothing when none names one.
std::optional<std::string> ResolveRecordsServer(const CLI::Option* option,
                                                const std::string& given);

// Adds --records-server and --station to `command`.
struct RecordsServerOptions {
  void Add(CLI::App& command);
  std::optional<std::string> Server() const { return ResolveRecordsServer(option, server); }
  // The name each row carries: --station, else the host name.
  std::string Station() const { return station.empty() ? production::HostName() : station; }

  CLI::Option* option = nullptr;
  std::string server;
  std::string station;
};

// Overwrites, in the program's own arguments, the password of every one
// that names a server with one, so that `ps` and /proc show stars in its
// place. Call it once the parser has copied the arguments.
void HideServerPasswords(int argc, char** argv);

struct SendOutcome {
  std::size_t sent = 0;
  std::size_t pending = 0;  // left in the file
  std::string error;        // empty when the round went through; password hidden
};

// Sends what `store` has not sent yet to `server`, each under `station`,
// giving up after `timeout` for the connection and for each statement.
SendOutcome SendPending(production::RecordStore& store, const std::string& server,
                        const std::string& station, std::chrono::milliseconds timeout);

}  // namespace velkor::cli
