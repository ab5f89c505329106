// velkor-loader and velkor-sim as a production line starts and stops them:
// standard descriptors closed, signals from a dropped terminal, a service
// manager or a reader that went away, files too large to be firmware, trace
// files that cannot be written, names with control characters.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <tuple>

#include "CliFixture.hpp"
#include "velkor/ControllerModel.hpp"
#include "velkor/Protocol.hpp"
#include "velkor/testing/Wait.hpp"

namespace velkor::clitest {
namespace {

using nlohmann::json;
using velkor::testing::Process;
using velkor::testing::WaitUntil;

std::string ReadFileText(const fs::path& path) {
  const auto bytes = ReadFileBytes(path);
  return {bytes.begin(), bytes.end()};
}

class Faults : public Cli {
 protected:
  fs::path Locks() const { return Config() / "locks"; }
  bool NoLockLeft() const { return fs::is_empty(Locks()); }

  // `args` run by /bin/sh: "$0" is the loader, "$1" ... the rest.
  RunResult Shell(const std::string& script, std::vector<std::string> args,
                  const RunOptions& options = {}) {
    args.insert(args.begin(), {"/bin/sh", "-c", script, kLoader});
    RunResult r = RunProgram(args, Env(), options);
    EXPECT_FALSE(r.timedOut) << script;
    return r;
  }
};

// Started with 0, 1 or 2 closed, neither program lets a file it opens take
// that number: the firmware file stays as it was and the update completes.
class ClosedDescriptor : public Faults, public ::testing::WithParamInterface<int> {};

TEST_P(ClosedDescriptor, LeavesTheFirmwareFileAsItWas) {
  const int fd = GetParam();
  const fs::path image = ShortImage(2, "code2.vkr");
  const std::string digest = Sha256Of(image);
  const fs::path out = File("mcu.bin");
  const fs::path link = Config() / "velkor-loader" / "ports" / "com3";
  const std::string close = std::to_string(fd) + ">&-";
  Process sim({"/bin/sh", "-c", "exec \"$0\" --code 2 --link 3 --image-out \"$1\" --quiet " + close,
               kSim, out.string()},
              Env(), File("sim.log"));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(link); })) << "velkor-sim made no link";
  ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(sim.Pid()) + "/fd/" + std::to_string(fd)),
            "/dev/null");

  const RunResult r = Shell("exec \"$0\" update \"$1\" --port COM3 " + close, {image.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Sha256Of(image), digest);
  const auto expected = sim::ExpectedImage(ReadFileBytes(image), 2);
  EXPECT_TRUE(WaitUntil([&] { return ReadFileBytes(out) == expected; }));
}

INSTANTIATE_TEST_SUITE_P(EachStandardDescriptor, ClosedDescriptor, ::testing::Values(0, 1, 2));

struct SignalCase {
  int signo;
  bool inTransfer;
};

std::string SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "SIGHUP";
  }
}

void PrintTo(const SignalCase& c, std::ostream* os) {
  *os << SignalName(c.signo) << (c.inTransfer ? " in the transfer" : " in discovery");
}

// Ctrl-C, a service manager's stop and a dropped terminal end a command the
// same way: the abort request when the controller is programming, the lock
// removed, the interrupted text, 128 + the signal.
class Stopped : public Faults, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(Stopped, LikeCtrlC) {
  const SignalCase c = GetParam();
  const fs::path image = MakeImage(9, "code9.vkr");  // 0.2 s a block
  const fs::path out = File("mcu.bin");
  std::unique_ptr<velkor::testing::SimProcess> sim;
  Pty silent;
  std::vector<std::string> args = {"update", image.string()};
  std::string cue = kConnecting;
  if (c.inTransfer) {
    sim = StartSim({"--code", "9", "--link", "2", "--image-out", out.string()});
    args.insert(args.end(), {"--port", "COM2"});
    cue = "% of MCU 1";
  } else {
    Link(1, silent.SlavePath());
  }
  RunOptions options;
  bool sent = false;
  options.onOutput = [&](const std::string& so_far, pid_t pid) {
    if (!sent && so_far.find(cue) != std::string::npos) {
      kill(pid, c.signo);
      sent = true;
    }
  };
  const RunResult r = Loader(args, options);
  ASSERT_TRUE(sent) << r.out << r.err;
  EXPECT_EQ(r.status, 128 + c.signo) << r.err;
  EXPECT_TRUE(NoLockLeft());
  if (c.inTransfer) {
    EXPECT_EQ(r.err, "Update interrupted. Cycle power to motor controller and update again.\n");
    sim->Stop();
    const std::string log = ReadFileText(File("sim-1.log"));
    EXPECT_NE(log.find("MCU 1 aborted"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(out));
  } else {
    EXPECT_EQ(r.err, "Interrupted.\n");
  }
}

INSTANTIATE_TEST_SUITE_P(EachSignal, Stopped,
                         ::testing::Values(SignalCase{SIGINT, false}, SignalCase{SIGINT, true},
                                           SignalCase{SIGTERM, false}, SignalCase{SIGTERM, true},
                                           SignalCase{SIGHUP, false}, SignalCase{SIGHUP, true}));

// Where a stop lands around the program request, timed from the reply the
// controller sent last: in the pauses between the start request's answer
// and the program request, or in the pause after the program request's
// answer.
struct StopMoment {
  const char* name;
  int afterMs;
  // Counted from the program request's answer, not the start request's:
  // the controller is programming.
  bool programming;
};

constexpr StopMoment kStopMoments[] = {
    {"50 ms after the start answer", 50, false},
    {"100 ms after the start answer", 100, false},
    {"300 ms after the start answer", 300, false},
    {"in the 500 ms pause after the program answer", 250, true},
};

void PrintTo(const StopMoment& m, std::ostream* os) { *os << m.name; }

using StopCase = std::tuple<int, StopMoment>;

// When velkor-sim first sent the one byte `reply` (" 2b") after it sent
// `after` (microseconds on the monotonic clock), by its --sent-out log; 0
// when it did not within a few seconds.
std::int64_t SentAt(const fs::path& log, const std::string& reply, std::int64_t after = 0) {
  std::int64_t at = 0;
  WaitUntil(
      [&] {
        std::istringstream lines(ReadFileText(log));
        for (std::string line; std::getline(lines, line);) {
          const std::int64_t us = std::stoll(line);
          if (us > after && line.ends_with(reply) && line.size() == line.find(' ') + 3) {
            at = us;
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(5));
  return at;
}

class StoppedAroundTheProgramRequest : public Faults,
                                       public ::testing::WithParamInterface<StopCase> {};

// Before the program request goes out a stop keeps it from going out; once
// the controller has answered it, the abort request follows and no block.
TEST_P(StoppedAroundTheProgramRequest, SendsNoProgramRequestOrAborts) {
  const auto [signo, moment] = GetParam();
  const fs::path image = MakeImage(2, "code2.vkr");
  const fs::path received = File("received.bin");
  const fs::path sent = File("sent.txt");
  auto sim = StartSim({"--code", "2", "--link", "2", "--start-reply", "!", "--received-out",
                       received.string(), "--sent-out", sent.string()});
  Process loader({kLoader, "update", image.string(), "--port", "COM2"}, Env(), File("err.txt"));
  // velkor-sim logs the start answer ("!") and the program answer ("+").
  std::int64_t from = SentAt(sent, " 21");
  ASSERT_NE(from, 0) << "the start request was not answered";
  if (moment.programming) from = SentAt(sent, " 2b", from);
  ASSERT_NE(from, 0) << "the program request was not answered";
  timespec until{static_cast<time_t>((from + moment.afterMs * 1000) / 1000000),
                 static_cast<long>((from + moment.afterMs * 1000) % 1000000) * 1000};
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
  kill(loader.Pid(), signo);
  EXPECT_EQ(loader.Wait(std::chrono::seconds(10)), 128 + signo);
  EXPECT_EQ(ReadFileText(File("err.txt")),
            moment.programming
                ? "Update interrupted. Cycle power to motor controller and update again.\n"
                : "Interrupted.\n");
  EXPECT_TRUE(NoLockLeft());
  const std::string program = proto::ProgramRequest(1);
  if (!moment.programming) {
    EXPECT_EQ(ReadFileText(received).find(program), std::string::npos);
    return;
  }
  // Everything after the program request: the abort alone.
  std::string after;
  WaitUntil([&] {
    const std::string all = ReadFileText(received);
    const auto at = all.find(program);
    after = at == std::string::npos ? "" : all.substr(at + program.size());
    return !after.empty();
  });
  EXPECT_EQ(after, proto::kAbort);
}

// The case's name from its signal and moment.
std::string StopCaseName(const ::testing::TestParamInfo<StopCase>& info) {
  const int signo = std::get<0>(info.param);
  const StopMoment& moment = std::get<1>(info.param);
  return SignalName(signo) + "_" + std::to_string(moment.afterMs) + "ms_after_" +
         (moment.programming ? "program" : "start") + "_answer";
}

INSTANTIATE_TEST_SUITE_P(EachSignalAndMoment, StoppedAroundTheProgramRequest,
                         ::testing::Combine(::testing::Values(SIGINT, SIGTERM, SIGHUP),
                                            ::testing::ValuesIn(kStopMoments)),
                         StopCaseName);

// A program that opens the port outside every lock once the update has
// found the controller is met by the search inside the pause before the
// program request: the request does not go out, no reply is waited for, and
// the error names the holder rather than blaming the controller.
TEST_F(Faults, PortTakenBeforeTheProgramRequestIsNamed) {
  // The loader holds the port exclusively (TIOCEXCL) by then: only root's
  // open gets past that.
  if (geteuid() != 0) GTEST_SKIP() << "only root can open a port the loader holds";
  const fs::path image = MakeImage(2, "code2.vkr");
  const fs::path received = File("received.bin");
  const fs::path sent = File("sent.txt");
  auto sim = StartSim({"--code", "2", "--link", "2", "--received-out", received.string(),
                       "--sent-out", sent.string()});
  Process loader({kLoader, "update", image.string(), "--port", "COM2"}, Env(), File("err.txt"));
  ASSERT_NE(SentAt(sent, " 2b"), 0) << "the start request was not answered";
  // The pause before the search is 200 ms: time enough for the shell to
  // open the port and become sleep.
  Process holder({"/bin/sh", "-c", "exec sleep 60 < \"$0\"", sim->PtyPath()}, Env(),
                 File("holder.txt"));
  ASSERT_TRUE(WaitUntil([&] {
    std::ifstream comm("/proc/" + std::to_string(holder.Pid()) + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "sleep";
  }));
  EXPECT_EQ(loader.Wait(std::chrono::seconds(10)), 1);
  EXPECT_EQ(ReadFileText(File("err.txt")),
            "Firmware update failed. Cycle power to motor controller and try again!\n"
            "velkor-loader: MCU 1: COM2 (" +
                sim->PtyPath() + "): in use by PID " + std::to_string(holder.Pid()) +
                " (sleep), so the program request was not sent\n");
  EXPECT_EQ(ReadFileText(received).find(proto::ProgramRequest(1)), std::string::npos);
  EXPECT_TRUE(NoLockLeft());
}

// A reader that goes away (`| head -n 1`) does not cut a transfer short: the
// update goes on quietly to its end and the controller is complete.
TEST_F(Faults, ClosedOutputPipeLetsTheUpdateFinish) {
  const fs::path image = ShortImage(2, "code2.vkr");
  const fs::path out = File("mcu.bin");
  auto sim = StartSim({"--code", "2", "--link", "2", "--image-out", out.string()});
  const RunResult r =
      Shell("{ \"$0\" update \"$1\" --port COM2; echo \"loader status $?\" >&2; } | head -n 1",
            {image.string()});
  EXPECT_EQ(r.out, kConnecting + "\n");
  EXPECT_NE(r.err.find("loader status 0"), std::string::npos) << r.err;
  const auto expected = sim::ExpectedImage(ReadFileBytes(image), 2);
  EXPECT_TRUE(WaitUntil([&] { return ReadFileBytes(out) == expected; }));
  EXPECT_TRUE(NoLockLeft());
}

// A file larger than any firmware image is refused by its size: not read,
// not hashed, and no port touched.
TEST_F(Faults, OversizedFileIsRefusedBySizeAlone) {
  const fs::path huge = File("huge.vkr");
  { std::ofstream(huge.string()).put('\0'); }
  fs::resize_file(huge, std::uintmax_t{1} << 30);  // sparse: costs no disk
  Pty port;
  Link(1, port.SlavePath());

  for (const std::string command : {"check", "update"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {"--json", command, huge.string()};
    if (command == "update") args.insert(args.end(), {"--port", "COM1"});
    const RunResult r = Loader(args);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("Not a valid Velkor file."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::to_string(std::uintmax_t{1} << 30) + " bytes"), std::string::npos)
        << r.err;
    const json result = json::parse(LastLine(r.out));
    EXPECT_EQ(result["outcome"], "not_valid_file");
    EXPECT_TRUE(result["file"]["sha256"].is_null()) << result;
  }
  int queued = -1;
  ASSERT_EQ(ioctl(port.Master(), FIONREAD, &queued), 0);
  EXPECT_EQ(queued, 0) << "the update wrote to the port";
}

// A trace with no name, one that cannot be written, and one on the file the
// output goes to: refused before any port is touched.
TEST_F(Faults, TraceThatCannotBeKeptIsRefused) {
  Pty port;
  Link(1, port.SlavePath());
  const fs::path out = File("out.json");
  struct Case {
    std::string script;
    std::string says;
  } cases[] = {
      {"exec \"$0\" --trace '' version --port COM1", "--trace: no file name"},
      {"exec \"$0\" --trace /dev/full version --port COM1", "cannot write /dev/full"},
      {"exec \"$0\" --json --trace \"$1\" version --port COM1 >\"$1\"",
       "is the file the output goes to"},
      {"exec \"$0\" --trace \"$1\" version --port COM1 2>>\"$1\"",
       "is the file the output goes to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const RunResult r = Shell(c.script, {out.string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE((r.err + ReadFileText(out)).find(c.says), std::string::npos) << r.err;
  }
  int queued = -1;
  ASSERT_EQ(ioctl(port.Master(), FIONREAD, &queued), 0);
  EXPECT_EQ(queued, 0);
}

// A trace that fails midway (its reader went away) does not stop the update,
// but the command ends with the error naming the file.
TEST_F(Faults, TraceFailingMidwayEndsWithAnError) {
  const fs::path image = ShortImage(2, "code2.vkr");
  const fs::path out = File("mcu.bin");
  auto sim = StartSim({"--code", "2", "--link", "2", "--image-out", out.string()});
  const fs::path fifo = File("trace.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread reader([&] {
    const int fd = open(fifo.c_str(), O_RDONLY);
    if (fd < 0) return;
    char header[16];
    (void)!read(fd, header, sizeof header);
    close(fd);
  });
  const RunResult r =
      Loader({"--trace", fifo.string(), "update", image.string(), "--port", "COM2"});
  reader.join();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find(kComplete), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("--trace: writing " + fifo.string() + " failed"), std::string::npos)
      << r.err;
}

// A control character in a file name reaches the terminal escaped.
TEST_F(Faults, ControlCharactersInNamesAreEscaped) {
  const std::string name = File("a\x1b[2Jb\nc.vkr").string();
  for (const std::string command : {"check", "update"}) {
    SCOPED_TRACE(command);
    const RunResult r = Loader({command, name});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("a\\x1B[2Jb\\x0Ac.vkr"), std::string::npos) << r.err;
  }
}

// A test that crashes takes its velkor-sim with it, so the next run finds no
// controller left on a terminal of its own.
TEST_F(Faults, ACrashingTestLeavesNoVelkorSimBehind) {
  const fs::path pidFile = File("sim.pid");
  const pid_t test = fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    auto sim = StartSim({});
    std::ofstream(pidFile) << sim->Pid() << std::endl;
    std::abort();
  }
  int raw = 0;
  ASSERT_EQ(waitpid(test, &raw, 0), test);
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGABRT) << raw;
  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  // Gone, or a zombie left to whoever adopted it.
  const auto ended = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  };
  const bool gone = WaitUntil(ended, std::chrono::seconds(5));
  if (!gone) kill(pid, SIGKILL);
  EXPECT_TRUE(gone) << "velkor-sim (PID " << pid << ") outlived the test that crashed";
}

}  // namespace
}  // namespace velkor::clitest
