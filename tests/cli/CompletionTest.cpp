// The completion generator on a parser of the test's own, for what the
// programs' parsers do not have yet: value choices, a command inside a
// command, a hidden option. bash completes each line as a user's shell would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "Completion.hpp"

namespace {

// What bash offers for the last of words, with the script sourced.
std::string BashOffers(const std::string& script, const std::string& words) {
  char path[] = "/tmp/velkor-completion-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  if (fd < 0) return "";
  close(fd);
  std::ofstream(path) << script;
  const std::string command = "bash --norc --noprofile -c 'source \"$0\"; COMP_WORDS=(" + words +
                              "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tool; "
                              "printf \"%s \" \"${COMPREPLY[@]}\"' " +
                              path;
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    std::array<char, 256> buffer{};
    while (fgets(buffer.data(), buffer.size(), p) != nullptr) out += buffer.data();
    EXPECT_EQ(pclose(p), 0) << command;
  }
  unlink(path);
  return out;
}

TEST(Completion, OffersChoicesNestedCommandsAndNoHiddenOption) {
  CLI::App app{"a tool", "tool"};
  std::string mode, level, hidden, target;
  app.add_option("--mode", mode, "how")->check(CLI::IsMember({"fast", "slow"}));
  app.add_option("--secret", hidden, "not shown")->group("");
  CLI::App* remote = app.add_subcommand("remote", "remotes");
  CLI::App* add = remote->add_subcommand("add", "add one");
  add->add_option("LEVEL", level, "level")->check(CLI::IsMember({"low", "high"}));
  add->add_option("--to", target, "where")->type_name("FILE");
  const auto script = velkor::cli::CompletionScript(app, "bash");
  ASSERT_TRUE(script.has_value());

  const struct {
    const char* words;
    const char* offered;
  } cases[] = {
      {"tool --mode \"\"", "fast slow "},
      {"tool --mode f", "fast "},
      {"tool -", "-h --help --mode "},
      {"tool \"\"", "remote -h --help --mode "},
      {"tool remote \"\"", "add -h --help "},
      {"tool --mode fast remote add \"\"", "low high "},
      {"tool remote add --to /dev/nul", "/dev/null "},
      {"tool remote add -", "-h --help --to "},
  };
  for (const auto& c : cases) EXPECT_EQ(BashOffers(*script, c.words), c.offered) << c.words;
  EXPECT_FALSE(velkor::cli::CompletionScript(app, "csh").has_value());
}

TEST(Completion, OffersHintedValuesAndTheProgramsOptionsAfterItsCommands) {
  CLI::App app{"a tool", "tool"};
  app.fallthrough();
  std::string level, since, log;
  bool loud = false;
  app.add_flag("--loud", loud, "louder");
  app.add_option("--log", log, "where")->type_name("PATH");
  CLI::App* run = app.add_subcommand("run", "run it");
  run->add_option("--level", level, "how far")->type_name("N");
  run->add_option("--since", since, "from")->type_name("TIME");
  velkor::cli::ValueHint levels{{{"1", "low"}, {"12", "high"}, {"2", "mid"}}};
  velkor::cli::ValueHint today;
  today.today = true;
  const auto script =
      velkor::cli::CompletionScript(app, "bash", {{"--level", levels}, {"--since", today}});
  ASSERT_TRUE(script.has_value());

  std::string date(10, '\0');
  const std::time_t now = std::time(nullptr);
  date.resize(std::strftime(date.data(), date.size() + 1, "%Y-%m-%d", std::gmtime(&now)));
  const struct {
    std::string words;
    std::string offered;
  } cases[] = {
      {"tool run --level 1", "1 12 "},
      {"tool run --level \"\"", "1 12 2 "},
      {"tool run --since \"\"", date + " "},
      // The program's options follow its command, and keep their values.
      {"tool run --", "--help --level --since --loud --log "},
      {"tool run --log /dev/nul", "/dev/null "},
      {"tool --", "--help --loud --log "},
  };
  for (const auto& c : cases) EXPECT_EQ(BashOffers(*script, c.words), c.offered) << c.words;
}

}  // namespace
