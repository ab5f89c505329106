// The parser's refusals in the program's own words: "FILE missing: ...",
// "unexpected argument "b"", "--code: 300 is not a number from 0 to 255",
// instead of the parser's "The following argument was not expected".
#pragma once

#include <CLI/CLI.hpp>
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace velkor::cli {

namespace parse_errors {

// The option of that name ("FILE", "--port") on the app or a command of it.
inline const CLI::Option* FindOption(const CLI::App& app, const std::string& name) {
  for (const CLI::Option* o : app.get_options()) {
    if (o->get_name() == name || o->check_name(name)) return o;
  }
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (const CLI::Option* o = FindOption(*sub, name)) return o;
  }
  return nullptr;
}

inline std::string Quoted(const std::string& word) { return "\"" + word + "\""; }

}  // namespace parse_errors

// `command`: the command the line names, or null.
inline std::string ParseErrorLine(const CLI::ParseError& e, const CLI::App& app,
                                  const CLI::App* command) {
  using namespace parse_errors;
  const std::string what = e.what();
  std::smatch m;
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    // The parser lists them last first.
    std::vector<std::string> extras;
    std::string rest = what.substr(what.find(": ") + 2);
    for (std::size_t space; (space = rest.rfind(' ')) != std::string::npos;) {
      extras.push_back(rest.substr(space + 1));
      rest.erase(space);
    }
    extras.push_back(rest);
    const std::string& first = extras.front();
    if (first.size() > 1 && first[0] == '-') {
      return "unknown option " + Quoted(first) +
             (command != nullptr ? " for " + command->get_name() : "");
    }
    std::string line = extras.size() == 1 ? "unexpected argument " : "unexpected arguments ";
    for (std::size_t i = 0; i < extras.size(); ++i) line += (i == 0 ? "" : " ") + Quoted(extras[i]);
    if (command != nullptr) {
      const auto positionals =
          command->get_options([](const CLI::Option* o) { return o->get_positional(); });
      line += " (" + command->get_name() +
              (positionals.empty() ? " takes none" : " takes one " + positionals[0]->get_name()) +
              ")";
    }
    return line;
  }
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr &&
      std::regex_match(what, m, std::regex(R"((\S+) is required)"))) {
    // The command's own option first: another command may have one of that name.
    const CLI::Option* o = command != nullptr ? FindOption(*command, m[1]) : nullptr;
    if (o == nullptr) o = FindOption(app, m[1]);
    if (o == nullptr) return m[1].str() + " missing";
    return m[1].str() + " missing: " + o->get_description();
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    if (std::regex_match(what, m, std::regex(R"((\S+): \d+ required (\S+) missing)"))) {
      return m[1].str() + " needs a value (" + m[2].str() + ")";
    }
    if (std::regex_match(what, m, std::regex(R"((\S+): At Most \d+ required but received \d+)"))) {
      return m[1].str() + " may be given once";
    }
  }
  if (dynamic_cast<const CLI::ExcludesError*>(&e) != nullptr &&
      std::regex_match(what, m, std::regex(R"((\S+) excludes (\S+))"))) {
    return m[1].str() + " and " + m[2].str() + " cannot be given together";
  }
  if (dynamic_cast<const CLI::ValidationError*>(&e) != nullptr &&
      std::regex_match(what, m, std::regex(R"((\S+): Value (.*) not in range (\S+) to (\S+))"))) {
    return m[1].str() + ": " + Quoted(m[2]) + " is not a number from " + m[3].str() + " to " +
           m[4].str();
  }
  if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr &&
      std::regex_match(what, m, std::regex(R"(Could not convert: (\S+) = (.*))"))) {
    return m[1].str() + ": " + Quoted(m[2]) + " is not a value it takes";
  }
  if (dynamic_cast<const CLI::RequiresError*>(&e) != nullptr &&
      std::regex_match(what, m, std::regex(R"((\S+) requires (\S+))"))) {
    return m[1].str() + " needs " + m[2].str() + " as well";
  }
  return what;
}

}  // namespace velkor::cli
