/*
 * Picks the records server from the option, the environment or a file, stars out passwords in
 * argv, and sends unsent records in one round. RecordsServerOptions holds the parsed values that
 * ResolveRecordsServer decides on. SendPending reports a failure in its result instead of throwing
 * it.
 */
#include "RecordsServer.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

#include "HelpTexts.hpp"
#include "velkor/line/LineStore.hpp"
#include "velkor/line/LocalRecords.hpp"

namespace velkor::cli {

namespace {

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// `arg` with the bytes where RedactServer's text differs from it turned
// into stars, in place: what stays is what the redacted text shows too.
void MaskInPlace(char* arg) {
  const std::string_view text(arg);
  const std::string shown = line::RedactServer(text);
  if (shown == text) return;
  std::size_t prefix = 0;
  while (prefix < text.size() && prefix < shown.size() && text[prefix] == shown[prefix]) ++prefix;
  std::size_t suffix = 0;
  // The suffix may not reach back into the prefix, in either text. If a:bcd@e were shown as a:*@e,
  // prefix and suffix would both be 2 and the three bytes between them become stars. The length
  // never changes, so the write stays inside the argument.
  while (suffix < text.size() - prefix && suffix < shown.size() - prefix &&
         text[text.size() - 1 - suffix] == shown[shown.size() - 1 - suffix]) {
    ++suffix;
  }
  std::fill(arg + prefix, arg + text.size() - suffix, '*');
}

}  // namespace

void HideServerPasswords(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // --records-server=URL as well as the URL alone.
    char* arg = argv[i];
    if (arg[0] == '-') {
      char* equals = std::strchr(arg, '=');
      // An option without "=" may have its value in the next argument, which the loop checks on
      // its own.
      if (equals == nullptr) continue;
      arg = equals + 1;
    }
    MaskInPlace(arg);
  }
}

std::optional<std::string> ResolveRecordsServer(const CLI::Option* option,
                                                const std::string& given) {
  if (option != nullptr && option->count() > 0) {
    // An empty option ends the search here, whereas an empty environment variable below falls
    // through to the file.
    if (given.empty()) return std::nullopt;
    return given;
  }
  const char* env = std::getenv("VELKOR_RECORDS_SERVER");
  if (env != nullptr && *env != '\0') return std::string(env);
  std::ifstream file(production::RecordsServerFile());
  for (std::string line; std::getline(file, line);) {
    line = Trimmed(line);
    if (!line.empty() && line[0] != '#') return line;
  }
  return std::nullopt;
}

void RecordsServerOptions::Add(CLI::App& command) {
  // The parser writes into the members `server` and `station` later, so this object must stay in
  // place until parsing is done.
  option = command
               .add_option("--records-server", server,
                           "also send the records to this PostgreSQL server (a libpq URI or "
                           "connection string; default " +
                               EnvShown("VELKOR_RECORDS_SERVER") + ", else the line in " +
                               production::kRecordsServerFileShown + "; \"\" for none)")
               ->type_name("URL");
  command.add_option("--station", station, "the station's name on the server (default: host name)")
      ->type_name("NAME");
}

SendOutcome SendPending(production::RecordStore& store, const std::string& server,
                        const std::string& station, std::chrono::milliseconds timeout) {
  production::RecordFilter unsent;
  unsent.unsentOnly = true;
  SendOutcome outcome;
  try {
    const auto records = store.Query(unsent);
    outcome.pending = records.size();
    // With nothing to send, no LineStore is built.
    if (records.empty()) return outcome;
    line::LineStore line(server, timeout);
    std::vector<std::string> ids;
    for (const auto& record : records) {
      line.Add(line::ToLineRow(record, station));
      ids.push_back(record.id.value_or(""));
    }
    line.NotifyUnits();
    // Marked only after every row was added and the notification went out. If an earlier step
    // throws, no record is marked, `sent` stays 0 and `pending` keeps the full count, so the next
    // round takes them all again.
    store.MarkSent(ids);
    outcome.sent = ids.size();
    outcome.pending = 0;
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  return outcome;
}

}  // namespace velkor::cli
