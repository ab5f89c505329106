// The station's records file as the forwarder's source: its ended rows not
// yet on the line's server, each under the station's name.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Records.hpp"
#include "velkor/line/Forwarder.hpp"
#include "velkor/line/LineRow.hpp"

namespace velkor::line {

// A local row as the line's table holds it.
LineRow ToLineRow(const production::ProductionRecord& record, const std::string& station);
// A row of the line's table in the local form: `host` is the station's
// name, and the server keeps no message.
production::ProductionRecord FromLineRow(const LineRow& row);

class LocalUnsent : public UnsentSource {
 public:
  // The file is opened at the first fetch, by the thread that fetches: the
  // forwarder's, on a connection of its own.
  LocalUnsent(std::filesystem::path path, std::string station);

  std::vector<LineRow> FetchUnsent(std::size_t limit) override;
  void MarkSent(const std::vector<std::string>& ids) override;

 private:
  production::RecordStore& Store();

  const std::filesystem::path path_;
  const std::string station_;
  std::unique_ptr<production::RecordStore> store_;
};

}  // namespace velkor::line
