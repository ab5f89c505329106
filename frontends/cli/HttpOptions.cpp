/*
 * Turns three command-line options into the settings of an HTTP server. Add binds the options to
 * the members, parsing fills them, and Resolve then checks them together, so Resolve belongs after
 * the parse.
 */
#include "HttpOptions.hpp"

namespace velkor::cli {

// The parser keeps references to the members, so this object must stay in place until parsing is
// done.
void HttpOptions::Add(CLI::App& command, const std::string& what) {
  auto* http =
      command
          .add_option("--http", listen, what + " (127.0.0.1 when only a port is given; read-only)")
          ->type_name("[ADDR:]PORT")
          ->envname("VELKOR_HTTP");
  command
      .add_option("--http-token", token,
                  "a file with the secret (32 bytes at least, readable by its owner only) every "
                  "request must bear; needed for any address but loopback")
      ->type_name("FILE")
      ->needs(http);
  command
      .add_option("--http-host", hosts,
                  "another name the page is reached by, for the Host check (repeat for each)")
      ->type_name("NAME")
      ->needs(http);
}

std::optional<std::string> HttpOptions::Resolve(std::optional<http::ServerOptions>& out) const {
  out.reset();
  if (listen.empty()) return std::nullopt;
  std::string error;
  const auto where = http::ParseListen(listen, error);
  if (!where) return "--http: " + error;
  http::ServerOptions server;
  server.listen = *where;
  server.hostNames = hosts;
  if (!token.empty()) {
    server.token = http::ReadToken(token, error);
    // Stops here rather than serve without the secret that was asked for.
    if (!server.token) return "--http-token: " + error;
  } else if (!http::IsLoopback(where->address)) {
    return "--http " + listen + ": an address other than loopback needs --http-token FILE";
  }
  // Set last, so an error return leaves `out` empty.
  out = std::move(server);
  return std::nullopt;
}

}  // namespace velkor::cli
