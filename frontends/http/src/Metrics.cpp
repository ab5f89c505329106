/*
 * Builds metrics in the Prometheus text format by appending to text_: Family writes a name's HELP
 * and TYPE lines, and Sample adds one line per value, so a family is to be opened before its
 * samples.
 */
#include "velkor/http/Metrics.hpp"

#include <cmath>
#include <cstdio>

namespace velkor::http {

std::string EscapeLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void MetricsText::Family(const std::string& name, const char* type, const std::string& help) {
  // HELP escapes backslash and newline only.
  std::string escaped;
  for (char c : help) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  text_ += "# HELP " + name + " " + escaped + "\n# TYPE " + name + " " + type + "\n";
}

void MetricsText::Sample(const std::string& name, const Labels& labels, double value) {
  text_ += name;
  if (!labels.empty()) {
    text_ += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) text_ += ',';
      text_ += labels[i].first + "=\"" + EscapeLabel(labels[i].second) + '"';
    }
    text_ += '}';
  }
  char number[32];
  // The format spells infinity +Inf or -Inf, where printf would give inf.
  if (std::isinf(value)) {
    std::snprintf(number, sizeof number, "%s", value > 0 ? "+Inf" : "-Inf");
  } else if (value == std::floor(value) && std::fabs(value) < 1e15) {
    std::snprintf(number, sizeof number, "%.0f", value);
  } else {
    std::snprintf(number, sizeof number, "%.17g", value);
  }
  text_ += ' ';
  text_ += number;
  text_ += '\n';
}

}  // namespace velkor::http
