// The help's layout: each option with the name of its value (`--port PORT`),
// without the parser's own notes (defaults, exclusions, ranges, REQUIRED),
// which the option's text says in words where it matters; every text
// wrapped at the width given (the terminal's, 80 off a terminal).
#pragma once

#include <CLI/CLI.hpp>
#include <algorithm>
#include <sstream>
#include <string>

namespace velkor::cli {

// Each line of `text` that is wider than `width` broken at spaces; the
// lines it goes on over are indented as far as the text after a first
// column ("  130  interrupted ...", "  KIND    silent   no reply"), or as
// the line itself.
inline std::string WrapText(const std::string& text, int width) {
  const auto limit = static_cast<std::size_t>(std::max(width, 20));
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) indent = 0;
    const std::size_t gap = line.find("  ", indent);
    if (gap != std::string::npos && gap < limit / 2) {
      const std::size_t next = line.find_first_not_of(' ', gap);
      if (next != std::string::npos) indent = next;
    }
    while (line.size() > limit) {
      std::size_t cut = line.rfind(' ', limit);
      std::size_t rest = cut;
      if (cut == std::string::npos || cut <= indent) {
        // A word longer than the line, a path most likely: broken after a "/".
        cut = line.rfind('/', limit - 1);
        if (cut == std::string::npos || cut <= indent) break;
        rest = ++cut;
      } else {
        rest = line.find_first_not_of(' ', cut);
      }
      out += line.substr(0, cut) + "\n";
      line = std::string(indent, ' ') + (rest == std::string::npos ? "" : line.substr(rest));
    }
    out += line + "\n";
  }
  if (!text.empty() && text.back() != '\n' && !out.empty()) out.pop_back();
  return out;
}

class HelpFormat : public CLI::Formatter {
 public:
  // A narrow terminal narrows the option column too.
  explicit HelpFormat(int width = 80) : width_(width) {
    column_width(static_cast<std::size_t>(std::clamp(width * 30 / 80, 16, 30)));
  }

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
    // A range check adds ":INT in [0 - 255]" to the value's name, which may
    // hold a colon of its own ("[ADDR:]PORT").
    std::string type = opt->get_type_name();
    if (const auto range = type.find(" in ["); range != std::string::npos) {
      type = type.substr(0, type.rfind(':', range));
    }
    std::string text = " " + type;
    if (opt->get_expected_max() > 1) text += " ...";
    return text;
  }

  std::string make_option_desc(const CLI::Option* opt) const override {
    return WrapText(opt->get_description(), DescriptionWidth());
  }

  std::string make_description(const CLI::App* app) const override {
    return WrapText(CLI::Formatter::make_description(app), width_);
  }

  std::string make_subcommand(const CLI::App* sub) const override {
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_name(),
                             WrapText(sub->get_description(), DescriptionWidth()),
                             get_column_width());
    return out.str();
  }

  // A footer's lines as they stand where they fit, wrapped where they do
  // not; an "Examples:" section's command lines never.
  std::string make_footer(const CLI::App* app) const override {
    const std::string footer = app->get_footer();
    if (footer.empty()) return "";
    const auto examples = footer.find("\nExamples:\n");
    if (examples == std::string::npos) return WrapText(footer, width_) + "\n";
    return WrapText(footer.substr(0, examples), width_) + footer.substr(examples) + "\n";
  }

 private:
  int DescriptionWidth() const { return width_ - static_cast<int>(get_column_width()); }

  int width_;
};

}  // namespace velkor::cli
