// The station's HTTP view: a renderer of the station's state and events, as
// the terminal table and the JSON Lines are. It is handed the same calls as
// the station's other view (which it passes on unchanged), keeps what the
// page shows, and publishes each change on the event stream; it never
// waits for a client and changes nothing of the station.
//
//   GET /             the page (station.js over the shared page.js)
//   GET /api/status   the state as one object
//   GET /api/events   the JSON Lines objects as Server-Sent Events, and the
//                     page's named events: status, port, units
//   GET /api/units    this station's records, ?since= as `records --since`
//   GET /metrics      Prometheus text format
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Station.hpp"
#include "velkor/http/Server.hpp"

namespace velkor::http {

struct StationSetup {
  std::string station;  // the name the station's rows carry
  std::vector<std::string> ports;
  nlohmann::ordered_json file;  // path, size and sha256 as read before any unit
  std::optional<std::filesystem::path> records;
  std::optional<std::string> server;  // the records server, its password hidden
  std::size_t streamLimit = ServerOptions{}.streamLimit;
};

class StationFeed : public production::StationView {
 public:
  // Reads the last day's units of the records file, if any, for the counts.
  StationFeed(production::StationView& inner, StationSetup setup);
  ~StationFeed() override;

  // Adds the station's routes; the feed must outlive the server.
  void Serve(Server& server);

  void OnPhase(const production::PortStatus& port) override;
  void OnWorkerLine(const production::PortStatus& port, const std::string& line) override;
  void OnText(const production::PortStatus& port, const std::string& text) override;
  void OnMadeResult(const production::PortStatus& port, const production::Result& result) override;
  void OnTick(const std::vector<production::PortStatus>& ports) override;
  void OnEnd(const production::StationSummary& summary) override;
  bool Failed() const override { return inner_.Failed(); }

  // What GET /api/status and GET /metrics give.
  nlohmann::ordered_json Status() const;
  std::string Metrics() const;

 private:
  // What a tile shows of a port's status.
  struct Shown {
    production::StationPhase phase;
    production::UnitState state;
    int mcu, mcuCount, percent;
    long seconds;
    std::string result;
    int succeeded, failed;
    bool notRecorded;
    bool operator==(const Shown&) const = default;
  };
  struct Tile {
    production::PortStatus status;
    nlohmann::ordered_json devicePath;
    nlohmann::ordered_json usbSerial;
    std::optional<Shown> shown;  // what was last published of it
  };
  struct Unit {
    std::chrono::system_clock::time_point started;
    bool ok = false;
    nlohmann::ordered_json row;
  };
  struct Histogram {
    std::vector<std::uint64_t> counts;  // one per bucket, not cumulative
    double sum = 0;
    std::uint64_t count = 0;
  };

  void LoadUnits();
  void Take(const production::PortStatus& port);
  void AddUnit(const std::string& port, const nlohmann::ordered_json& result);
  void PublishObject(const nlohmann::ordered_json& object);
  void PublishStatus();
  void PublishUnits();
  nlohmann::ordered_json TileJson(const Tile& tile) const;
  nlohmann::ordered_json StatusLocked(bool withUnits) const;
  nlohmann::ordered_json UnitsLocked() const;
  std::optional<std::size_t> Pending() const;
  void WatchPending();
  Reply Units(const Request& request) const;
  Tile& TileOf(const std::string& port);

  production::StationView& inner_;
  const StationSetup setup_;
  const std::chrono::system_clock::time_point start_ = std::chrono::system_clock::now();
  mutable std::mutex mutex_;
  std::vector<Tile> tiles_;
  std::vector<Unit> units_;  // oldest first: the last day's, and at least the last 50
  nlohmann::ordered_json file_;
  nlohmann::ordered_json family_;
  bool ended_ = false;
  std::map<std::pair<std::string, std::string>, std::uint64_t> outcomes_;  // port, outcome
  std::map<std::string, Histogram> durations_;                             // by port
  mutable std::mutex pendingMutex_;
  std::condition_variable pendingWake_;
  std::optional<std::size_t> pending_;
  bool stopping_ = false;
  std::thread pendingThread_;
  std::unique_ptr<EventStream> events_;
};

}  // namespace velkor::http
