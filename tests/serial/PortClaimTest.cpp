// Exclusive use of a port among the programs of the machine: lock files of
// live and dead holders, other processes holding the device, and names that
// are no serial device, refused before they are opened.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Holders.hpp"
#include "velkor/ComPort.hpp"
#include "velkor/testing/LinkedPorts.hpp"
#include "velkor/testing/Process.hpp"
#include "velkor/testing/Pty.hpp"
#include "velkor/testing/TempDir.hpp"
#include "velkor/testing/Wait.hpp"

namespace velkor {
namespace {

using testing::AwaitHolding;
using testing::AwaitName;
using testing::CurrentEnvironment;
using testing::HeldBy;
using testing::LinkedPorts;
using testing::Process;
using testing::Pty;
using testing::TempDir;

std::string Hdb(long pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%10ld\n", pid);
  return text;
}

std::string Contents(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lock file of a pseudo-terminal: LCK..pts_N.
std::filesystem::path LockOf(const LinkedPorts& ports, const Pty& pty) {
  std::string name = pty.SlavePath().substr(5);
  std::replace(name.begin(), name.end(), '/', '_');
  return ports.LockFolder() / ("LCK.." + name);
}

TEST(PortClaim, ALockOfALiveProcessRefusesThePortAndStaysAsItWas) {
  LinkedPorts ports;
  Pty pty;
  Process holder({"/bin/sleep", "30"}, CurrentEnvironment());
  ASSERT_TRUE(AwaitName(holder.Pid(), "sleep"));
  const auto lock = LockOf(ports, pty);
  std::ofstream(lock) << Hdb(holder.Pid());

  TCOMPort port;
  port.SelectPort(PortId{0, pty.SlavePath()});
  EXPECT_FALSE(port.Open());
  EXPECT_EQ(port.LastOpenError.code, EBUSY);
  EXPECT_EQ(port.LastOpenError.text, HeldBy(holder.Pid(), "sleep"));
  EXPECT_EQ(Contents(lock), Hdb(holder.Pid()));
}

TEST(PortClaim, AStaleLockIsTakenOverHeldWhileOpenAndRemovedOnClose) {
  LinkedPorts ports;
  Pty pty;
  ports.Link(7, pty.SlavePath());
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const auto lock = LockOf(ports, pty);
  std::ofstream(lock) << Hdb(dead);

  TCOMPort port;
  port.SelectPort(PortId{7, {}});  // the link and the device share one lock
  ASSERT_TRUE(port.Open()) << port.LastOpenError.text;
  EXPECT_EQ(Contents(lock), Hdb(getpid()));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ports.LockFolder()), {}), 1);

  TCOMPort other;
  other.SelectPort(PortId{0, pty.SlavePath()});
  EXPECT_FALSE(other.Open());
  EXPECT_EQ(other.LastOpenError.code, EBUSY);
  EXPECT_EQ(Contents(lock), Hdb(getpid()));  // the failed open left it alone

  port.Close();
  EXPECT_FALSE(std::filesystem::exists(lock));
  EXPECT_TRUE(other.Open()) << other.LastOpenError.text;
  other.Close();
}

// The state letter of /proc/PID/stat ('S', 'Z' ...), 0 when unreadable.
char ProcessState(pid_t pid) {
  const std::string stat = Contents("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '\0';
}

// A killed process that nobody has reaped yet still answers kill(pid, 0),
// yet it holds nothing any more: its lock is stale.
TEST(PortClaim, ALockOfAZombieIsTakenOver) {
  LinkedPorts ports;
  Pty pty;
  const pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  ASSERT_GT(zombie, 0);
  ASSERT_TRUE(testing::WaitUntil([&] { return ProcessState(zombie) == 'Z'; }));
  const auto lock = LockOf(ports, pty);
  std::ofstream(lock) << Hdb(zombie);

  TCOMPort port;
  port.SelectPort(PortId{0, pty.SlavePath()});
  const bool opened = port.Open();
  EXPECT_EQ(ProcessState(zombie), 'Z');  // not reaped meanwhile
  ASSERT_EQ(waitpid(zombie, nullptr, 0), zombie);
  ASSERT_TRUE(opened) << port.LastOpenError.text;
  EXPECT_EQ(Contents(lock), Hdb(getpid()));
  port.Close();
  EXPECT_FALSE(std::filesystem::exists(lock));
}

// A program that has the device open without any lock does not stop an
// open, whose cost must not grow with the processes of the machine; one
// search finds it among every port asked for, by COM number or by path,
// whether or not this process has the port open.
TEST(PortClaim, AnotherProcessHoldingTheDeviceIsFoundWhenAskedFor) {
  LinkedPorts ports;
  Pty held;
  Pty spare;
  ports.Link(3, held.SlavePath());
  ports.Link(4, spare.SlavePath());
  const std::vector<PortId> asked{PortId{4, {}}, PortId{3, {}}, PortId{0, held.SlavePath()},
                                  PortId{7, {}}, PortId{0, "/nonexistent/tty"}};
  const struct {
    const char* name;
    const char* script;
  } holders[] = {
      {"cat", "exec cat \"$0\" > /dev/null"},  // reads: it would take reply bytes
      {"sleep", "exec sleep 30 < \"$0\""},     // idle
  };
  for (const auto& h : holders) {
    TCOMPort port;
    port.SelectPort(PortId{0, held.SlavePath()});
    {
      Process holder({"/bin/sh", "-c", h.script, held.SlavePath()}, CurrentEnvironment());
      ASSERT_TRUE(AwaitName(holder.Pid(), h.name));
      ASSERT_TRUE(AwaitHolding(holder.Pid(), held.SlavePath())) << h.name;
      const OsError by{EBUSY, HeldBy(holder.Pid(), h.name)};
      EXPECT_EQ(os::FindOtherHolders(asked), (std::vector<OsError>{{}, by, by, {}, {}})) << h.name;
      ASSERT_TRUE(port.Open()) << h.name << ": " << port.LastOpenError.text;
      EXPECT_TRUE(std::filesystem::exists(LockOf(ports, held))) << h.name;
      EXPECT_EQ(os::FindOtherHolders({port.Id}), std::vector<OsError>{by}) << h.name;
      port.Close();
    }
    ASSERT_TRUE(port.Open()) << h.name << ": " << port.LastOpenError.text;
    EXPECT_EQ(os::FindOtherHolders(asked), std::vector<OsError>(asked.size())) << h.name;
    port.Close();
  }
}

// The error this system gives for a new file in `folder`; 0 if it made one.
int WhyNoFileIn(const std::string& folder) {
  std::string name = folder + "/probe.XXXXXX";
  const int fd = mkstemp(name.data());
  if (fd < 0) return errno;
  close(fd);
  unlink(name.c_str());
  return 0;
}

// A lock folder that cannot be written: the port is used without a lock,
// and the open says so.
TEST(PortClaim, ALockFolderThatCannotBeWrittenIsNoted) {
  LinkedPorts ports;
  Pty pty;
  TempDir dir;
  struct Case {
    std::string folder;
    int error;
  };
  std::vector<Case> cases = {{(dir.Path() / "absent").string(), ENOENT}};
  // sysfs makes no files, whoever asks: EACCES where it is mounted
  // read-write, EROFS where read-only, as in a container.
  if (std::filesystem::is_directory("/sys/kernel")) {
    if (const int why = WhyNoFileIn("/sys/kernel")) cases.push_back({"/sys/kernel", why});
  }
  // Permissions do not stop root.
  if (geteuid() != 0) {
    const auto readOnly = dir.Path() / "read-only";
    std::filesystem::create_directory(readOnly);
    std::filesystem::permissions(
        readOnly, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    cases.push_back({readOnly.string(), EACCES});
  }
  for (const Case& c : cases) {
    testing::ScopedEnv folder("VELKOR_LOCK_DIR", c.folder);
    TCOMPort port;
    port.SelectPort(PortId{0, pty.SlavePath()});
    ASSERT_TRUE(port.Open()) << c.folder << ": " << port.LastOpenError.text;
    EXPECT_EQ(port.LastOpenError,
              (OsError{0, "used without a lock file: " + c.folder + " cannot be written (" +
                              std::strerror(c.error) + ")"}));
    port.Close();
  }
}

TEST(PortClaim, WhatIsNoSerialDeviceIsRefusedWithoutBeingOpened) {
  LinkedPorts ports;
  TempDir dir;
  std::vector<std::string> targets;
  targets.push_back((dir.Path() / "file").string());
  std::ofstream(targets.back()) << "root:x:0:0\n";
  targets.push_back((dir.Path() / "fifo").string());
  ASSERT_EQ(mkfifo(targets.back().c_str(), 0600), 0);
  targets.push_back(dir.Path().string());
  // Character devices that are no terminal; nodes of our own, so that no
  // other program's opens show here. Making them needs privileges.
  for (const auto& [name, minor] : {std::pair{"zero", 5u}, std::pair{"null", 3u}}) {
    const std::string node = (dir.Path() / name).string();
    if (mknod(node.c_str(), S_IFCHR | 0600, makedev(1, minor)) == 0) targets.push_back(node);
  }
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir.Path().c_str(), IN_OPEN), 0);

  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto n = static_cast<std::int64_t>(i + 1);
    ports.Link(static_cast<int>(n), targets[i]);
    for (const PortId& id : {PortId{0, targets[i]}, PortId{n, {}}}) {
      OsError error;
      EXPECT_EQ(os::OpenPort(id, error), INVALID_HANDLE_VALUE) << targets[i];
      EXPECT_EQ(error, (OsError{ENOTTY, "not a serial device"})) << targets[i];
    }
  }
  char events[4096];
  EXPECT_EQ(read(watch, events, sizeof events), -1) << "something was opened";
  close(watch);
}

}  // namespace
}  // namespace velkor
