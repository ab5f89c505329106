// The help's option column: each option with the name of its value
// (`--port PORT`), without the parser's own notes (defaults, exclusions,
// ranges, REQUIRED), which the option's text says in words where it matters.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace velkor::cli {

class HelpFormat : public CLI::Formatter {
 public:
  std::string make_option_name(const CLI::Option* opt, bool positional) const override {
    std::string name = CLI::Formatter::make_option_name(opt, positional);
    // A flag's default value, "--no-wake-up{false}".
    for (auto open = name.find('{'); open != std::string::npos; open = name.find('{')) {
      name.erase(open, name.find('}', open) - open + 1);
    }
    return name;
  }

  std::string make_option_opts(const CLI::Option* opt) const override {
    if (!opt->get_option_text().empty()) return " " + opt->get_option_text();
    if (opt->get_type_size() == 0 || !opt->nonpositional()) return "";
    // A range check adds ":INT in [0 - 255]" to the value's name.
    const std::string type = opt->get_type_name();
    std::string text = " " + type.substr(0, type.find(':'));
    if (opt->get_expected_max() > 1) text += " ...";
    return text;
  }
};

}  // namespace velkor::cli
