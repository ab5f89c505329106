// --http, --http-token and --http-host, as every command that serves a
// page takes them, and the server's options they make.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "velkor/http/Server.hpp"

namespace velkor::cli {

struct HttpOptions {
  // `what` is --http's help: "serve the station's page ... on [ADDR:]PORT".
  void Add(CLI::App& command, const std::string& what);
  // Nothing in `out` when --http (and VELKOR_HTTP) names none; a usage
  // error's line when what they name cannot be served.
  std::optional<std::string> Resolve(std::optional<http::ServerOptions>& out) const;

  std::string listen;
  std::string token;
  std::vector<std::string> hosts;
};

}  // namespace velkor::cli
