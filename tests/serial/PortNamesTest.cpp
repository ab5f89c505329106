// Which device COM n is: the operator's links first, then the fixed scheme
// over the machine's devices, shown here on fake device trees.
#include <gtest/gtest.h>

#include <fstream>

#include "velkor/ComPort.hpp"
#include "velkor/PortNames.hpp"
#include "velkor/testing/LinkedPorts.hpp"
#include "velkor/testing/Pty.hpp"
#include "velkor/testing/TempDir.hpp"

namespace velkor::posix {
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ComPortEntry. A failed list comparison then prints entries like "COM12=/dev/pts/4 (link)".
void PrintTo(const ComPortEntry& e, std::ostream* os) {
  *os << "COM" << e.number << "=" << e.device << (e.fromLink ? " (link)" : "");
}
}  // namespace velkor::posix

namespace velkor {
namespace {

using posix::ComPortEntry;
using posix::DeviceTree;
using posix::ListComPorts;
using posix::ResolveComPort;
using testing::LinkedPorts;
using testing::Pty;
using testing::ScopedEnv;
using testing::TempDir;

TEST(PortLinks, ALinkedComNumberOpensThePseudoTerminalItNames) {
  LinkedPorts ports;
  Pty pty;
  ports.Link(7, pty.SlavePath());

  TCOMPort port;
  port.BaudRate = 38400;
  // With an empty path in the PortId, the number alone decides the device, so the open has to go
  // through the com7 link.
  port.SelectPort(PortId{7, {}});
  EXPECT_EQ(os::DevicePathOf(port.Id), pty.SlavePath());
  ASSERT_TRUE(port.Open());
  EXPECT_EQ(port.LastOpenError, OsError{});
  EXPECT_EQ(port.Write("I1.", 3), 3u);
  EXPECT_EQ(pty.Receive(3), "I1.");
  port.Close();

  // No link exists for COM8: its path is empty, the open fails with ENOENT, and the queue count is
  // -1, which a caller can tell from an open port with nothing queued (0).
  port.SelectPort(PortId{8, {}});
  EXPECT_EQ(os::DevicePathOf(port.Id), "");
  EXPECT_FALSE(port.Open());
  EXPECT_EQ(port.LastOpenError.code, ENOENT);
  EXPECT_EQ(port.InQueCount(), -1);
}

TEST(PortLinks, ADevicePathOpensByteForByte) {
  TempDir dir;
  Pty pty;
  // A name that is not UTF-8: re-encoded, it would name another file.
  const std::string link = (dir.Path() / "tty-\xff\xe9-\xc3").string();
  std::filesystem::create_symlink(pty.SlavePath(), link);

  TCOMPort port;
  port.BaudRate = 9600;
  // A PortId that carries a path needs no COM number and no link in the ports folder.
  port.SelectPort(PortId{0, link});
  // The path comes back as given, not resolved to the pseudo-terminal behind it.
  EXPECT_EQ(os::DevicePathOf(port.Id), link);
  ASSERT_TRUE(port.Open()) << port.LastOpenError.text;
  EXPECT_EQ(port.Write("I1.", 3), 3u);
  EXPECT_EQ(pty.Receive(3), "I1.");
  port.Close();
}

TEST(PortLinks, LinksResolveRelativeToTheirFolderAndListInOrder) {
  LinkedPorts ports;
  Pty a;
  Pty b;
  // Made out of order on purpose: the list must come back as 3, 12, 200, which is neither creation
  // order nor the text order com12, com200, com3.
  ports.Link(12, a.SlavePath());
  ports.Link(3, b.SlavePath());
  ports.Link(200, "relative-dev");  // dangling: COM200 exists but will not open
  // Not COM numbers.
  for (const char* name : {"com07", "COM4", "comx", "com0", "notes"}) {
    // Each decoy breaks the name rule in its own way: a leading zero, capitals, no digits, number
    // zero, another word. If com07 were accepted, the COM7 lookup below would find it.
    std::ofstream(ports.Folder() / name) << "x";
  }

  EXPECT_EQ(ResolveComPort(12), a.SlavePath());
  // A relative target is taken from the links folder, not the working directory, and resolves even
  // though nothing is there; only the open reports ENOENT.
  EXPECT_EQ(ResolveComPort(200), (ports.Folder() / "relative-dev").string());
  EXPECT_EQ(ResolveComPort(7), std::nullopt);
  EXPECT_EQ(ResolveComPort(0), std::nullopt);
  OsError error;
  EXPECT_EQ(os::OpenPort(PortId{200, {}}, error), INVALID_HANDLE_VALUE);
  EXPECT_EQ(error.code, ENOENT);

  const std::vector<ComPortEntry> expected = {
      {3, b.SlavePath(), true},
      {12, a.SlavePath(), true},
      {200, (ports.Folder() / "relative-dev").string(), true},
  };
  EXPECT_EQ(ListComPorts(), expected);
}

TEST(PortLinks, WithoutXdgConfigHomeTheFolderIsUnderHome) {
  TempDir home;
  Pty pty;
  ScopedEnv h("HOME", home.Path().string());
  ScopedEnv map("VELKOR_PORT_MAP", "links");
  const auto folder = home.Path() / ".config" / "velkor-loader" / "ports";
  std::filesystem::create_directories(folder);
  std::filesystem::create_symlink(pty.SlavePath(), folder / "com5");
  // Unset, empty and relative values must all fall back to HOME, as the XDG rules ask for an
  // absolute path.
  for (const std::optional<std::string>& xdg :
       {std::optional<std::string>{}, std::optional<std::string>{""},
        std::optional<std::string>{"relative/dir"}}) {
    ScopedEnv x("XDG_CONFIG_HOME", xdg);
    EXPECT_EQ(posix::PortLinkDirectory(), folder.string());
    EXPECT_EQ(ResolveComPort(5), pty.SlavePath());
  }
}

// A fake machine: a UART that is the console, one with hardware, one
// without, USB and ACM adapters, and terminals the scheme never maps.
class FakeMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.dev = (root.Path() / "dev").string();
    tree.sysClassTty = (root.Path() / "sys").string();
    // Set explicitly, so the Linux numbering is tested whatever system runs the test.
    tree.scheme = DeviceTree::Scheme::Linux;
    for (const char* dev : {"ttyS0", "ttyS1", "ttyS2", "ttyS3", "ttyUSB0", "ttyUSB2", "ttyACM0",
                            "tty0", "ptmx", "ttyprintk", "cu.usbserial"}) {
      // Empty regular files are enough, because these tests list and resolve the devices but never
      // open them.
      Touch(root.Path() / "dev" / dev, "");
    }
    std::filesystem::create_directories(root.Path() / "dev" / "pts");
    Touch(root.Path() / "dev" / "pts" / "0", "");
    Touch(root.Path() / "sys" / "ttyS0" / "type", "4\n");
    Touch(root.Path() / "sys" / "ttyS1" / "type", "0\n");  // no UART behind it
    Touch(root.Path() / "sys" / "ttyS2" / "type", "4\n");
    // ttyS3 has no type at all.
    Touch(root.Path() / "sys" / "console" / "active", "tty0 ttyS2\n");
  }

  static void Touch(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::string Dev(const char* name) const { return tree.dev + "/" + name; }

  TempDir root;
  DeviceTree tree;
  LinkedPorts ports;
  Pty pty;
};

// ttyS counts from 1, ttyUSB from 33 and ttyACM from 65, so ttyUSB2 would be 33 + 2 = COM35, the
// number the link takes over.
TEST_F(FakeMachine, TheSchemeSkipsTheConsoleAndUartsWithoutHardware) {
  // Without this the tree's own devices would not count, as the next test shows by leaving the
  // variable alone.
  ScopedEnv map("VELKOR_PORT_MAP", std::nullopt);
  ports.Link(35, pty.SlavePath());  // a link wins over ttyUSB2

  const std::vector<ComPortEntry> expected = {
      {1, Dev("ttyS0"), false},
      {33, Dev("ttyUSB0"), false},
      {35, pty.SlavePath(), true},
      {65, Dev("ttyACM0"), false},
  };
  EXPECT_EQ(ListComPorts(tree), expected);
  // In order: ttyS1 (type 0), ttyS2 (hardware, but an active console), ttyS3 (no type), then
  // ttyUSB1 and ttyACM1, which do not exist, and a number nothing maps to.
  for (int n : {2, 3, 4, 34, 66, 256}) EXPECT_EQ(ResolveComPort(n, tree), std::nullopt) << n;
  EXPECT_EQ(ResolveComPort(33, tree), Dev("ttyUSB0"));
}

TEST_F(FakeMachine, OnlyLinksCountWhenThePortMapSaysLinks) {
  ports.Link(35, pty.SlavePath());
  const std::vector<ComPortEntry> expected = {{35, pty.SlavePath(), true}};
  EXPECT_EQ(ListComPorts(tree), expected);
  EXPECT_EQ(ResolveComPort(1, tree), std::nullopt);
  EXPECT_EQ(ResolveComPort(33, tree), std::nullopt);
}

// Numbers here are positions in the sorted cu.* names, not fixed per device: the Bluetooth entry
// sorts first and moves cu.usbserial to COM2. The tty.* twin and the Linux names are not counted.
TEST_F(FakeMachine, MacCallOutDevicesNumberFromComOneByName) {
  ScopedEnv map("VELKOR_PORT_MAP", std::nullopt);
  Touch(root.Path() / "dev" / "cu.Bluetooth-Incoming-Port", "");
  Touch(root.Path() / "dev" / "tty.usbserial", "");
  tree.scheme = DeviceTree::Scheme::MacOS;
  const std::vector<ComPortEntry> expected = {
      {1, Dev("cu.Bluetooth-Incoming-Port"), false},
      {2, Dev("cu.usbserial"), false},
  };
  EXPECT_EQ(ListComPorts(tree), expected);
  EXPECT_EQ(ResolveComPort(2, tree), Dev("cu.usbserial"));
  EXPECT_EQ(ResolveComPort(3, tree), std::nullopt);
}

}  // namespace
}  // namespace velkor
