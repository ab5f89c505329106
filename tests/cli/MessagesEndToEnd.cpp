// What velkor-loader says when a command line, a records file or a port is
// not what the user meant: each message names the thing and the way on.
#include <nlohmann/json.hpp>

#include "CliFixture.hpp"

namespace velkor::clitest {
namespace {

class Messages : public Cli {};

// The result object, the last line on stdout in JSON mode.
nlohmann::json LastJson(const std::string& out) {
  const auto lines = Lines(out);
  if (lines.empty()) return nullptr;
  return nlohmann::json::parse(lines.back());
}

TEST_F(Messages, UnknownCommandNamesTheWordAndTheNearestCommand) {
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"updat", "x.vkr"}, R"(unknown command "updat"; did you mean "update"?)"},
      {{"verison"}, R"(unknown command "verison"; did you mean "version"?)"},
      {{"-v", "chek", "fw.vkr"}, R"(unknown command "chek"; did you mean "check"?)"},
      {{"--trace", "t.log", "port"}, R"(unknown command "port"; did you mean "ports"?)"},
      {{"rec"}, R"(unknown command "rec"; did you mean "records"?)"},
      {{"frobnicate", "x.vkr"}, R"(unknown command "frobnicate")"},
  };
  for (const auto& c : cases) {
    const RunResult r = Loader(c.args);
    EXPECT_EQ(r.status, 2) << c.line;
    const auto lines = Lines(r.err);
    ASSERT_FALSE(lines.empty()) << c.line;
    EXPECT_EQ(lines.front(), "velkor-loader: " + c.line);
    // The usage follows; no other line guesses.
    EXPECT_EQ(r.err.find("did you mean", lines.front().size()), std::string::npos) << r.err;
  }
}

TEST_F(Messages, UsageAfterAnErrorListsEveryCommand) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"updat"}, std::vector<std::string>{}}) {
    const RunResult r = Loader(args);
    EXPECT_EQ(r.status, 2);
    for (const char* command : {"update", "version", "check", "ports", "station", "records"}) {
      EXPECT_NE(r.err.find(std::string("] ") + command + " "), std::string::npos)
          << command << " missing from the usage:\n"
          << r.err;
    }
  }
}

TEST_F(Messages, UnknownCommandInJsonModeEndsWithItsResult) {
  const RunResult r = Loader({"--json", "updat", "x.vkr"});
  EXPECT_EQ(r.status, 2);
  const auto result = LastJson(r.out);
  EXPECT_EQ(result["outcome"], "usage_error");
  EXPECT_EQ(result["message"], R"(unknown command "updat"; did you mean "update"?)");
}

}  // namespace
}  // namespace velkor::clitest
