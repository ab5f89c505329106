// The Prometheus text exposition format, version 0.0.4.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::http {

inline constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::vector<std::pair<std::string, std::string>>;

// A label value as the format has it: backslash, double quote and newline
// escaped.
std::string EscapeLabel(std::string_view value);

class MetricsText {
 public:
  // The HELP and TYPE lines of a metric family; `type` "counter", "gauge",
  // "histogram".
  void Family(const std::string& name, const char* type, const std::string& help);
  void Sample(const std::string& name, const Labels& labels, double value);
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace velkor::http
