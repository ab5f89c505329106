#include <algorithm>
#include <cctype>

#include "velkor/line/LineStore.hpp"

namespace velkor::line {

namespace {

constexpr std::string_view kMask = "***";

bool IsUri(std::string_view text) {
  return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// "password=" starting a parameter after "?" or "&".
std::string MaskParameters(std::string_view uri) {
  const std::size_t query = uri.find('?');
  if (query == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, query + 1));
  for (std::size_t from = query + 1; from <= uri.size();) {
    std::size_t end = uri.find('&', from);
    if (end == std::string_view::npos) end = uri.size();
    const std::string_view param = uri.substr(from, end - from);
    if (param.starts_with("password=")) {
      out += "password=";
      out += kMask;
    } else {
      out += param;
    }
    if (end < uri.size()) out += '&';
    from = end + 1;
  }
  return out;
}

// The user information ends at the last "@", not at the first as libpq
// reads it: an "@", "/" or "?" left unencoded in a password then stays
// hidden (the text is wrong anyway, and libpq says so). An "@" in a
// parameter hides more than the password, never less.
std::string RedactUri(std::string_view uri) {
  const std::size_t authority = uri.find("://") + 3;
  const std::size_t at = uri.rfind('@');
  if (at == std::string_view::npos || at < authority) return MaskParameters(uri);
  const std::string_view userinfo = uri.substr(authority, at - authority);
  const std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return MaskParameters(uri);
  std::string out(uri.substr(0, authority + colon + 1));
  out += kMask;
  out += uri.substr(at);
  return MaskParameters(out);
}

// Keyword strings as libpq reads them: `keyword = value`, the value bare up
// to white space or in single quotes, a backslash escaping the next
// character in both. A word without "=" after a password's value is taken
// for more of a badly quoted password.
std::string RedactKeywords(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  bool afterPassword = false;
  const auto skipSpace = [&] {
    const std::size_t from = i;
    while (i < text.size() && IsSpace(text[i])) ++i;
    out += text.substr(from, i - from);
  };
  while (true) {
    skipSpace();
    if (i >= text.size()) break;
    const std::size_t keyStart = i;
    while (i < text.size() && text[i] != '=' && !IsSpace(text[i])) ++i;
    const std::string_view keyword = text.substr(keyStart, i - keyStart);
    const std::size_t beforeEquals = i;
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') {
      // Not a keyword: libpq refuses the text.
      out += afterPassword ? kMask : keyword;
      out += text.substr(beforeEquals, i - beforeEquals);
      continue;
    }
    out += text.substr(keyStart, i + 1 - keyStart);
    ++i;
    skipSpace();
    const std::size_t valueStart = i;
    if (i < text.size() && text[i] == '\'') {
      ++i;
      while (i < text.size() && text[i] != '\'') i += text[i] == '\\' ? 2 : 1;
      i = std::min(i + 1, text.size());
    } else {
      while (i < text.size() && !IsSpace(text[i])) i += text[i] == '\\' ? 2 : 1;
      i = std::min(i, text.size());
    }
    afterPassword = keyword == "password";
    if (afterPassword) {
      out += kMask;
    } else {
      out += text.substr(valueStart, i - valueStart);
    }
  }
  return out;
}

}  // namespace

std::string RedactServer(std::string_view server) {
  return IsUri(server) ? RedactUri(server) : RedactKeywords(server);
}

}  // namespace velkor::line
