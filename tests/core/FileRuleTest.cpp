// The firmware file's read-only rule on POSIX, where permissions come in
// three classes and root may write any file.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "velkor/FirmwareFile.hpp"
#include "velkor/testing/TempDir.hpp"

namespace velkor::testing {
namespace {

// The read-only rule follows the caller's own permission class (owner, else
// group, else other) whoever calls, root included: the same file and mode
// get the same verdict for root as for another user in the same class.
TEST(FirmwareFileClass, ReadOnlyForTheCallersOwnClassIsRefusedForRootToo) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files to other users needs root";
  enum class Class { Owner, Group, Other };
  const char* const kClassNames[] = {"owner", "group", "other"};
  struct Case {
    Class cls;
    mode_t mode;
    bool accepted;
  };
  const Case cases[] = {
      {Class::Owner, 0464, false}, {Class::Owner, 0644, true},  {Class::Owner, 0444, false},
      {Class::Group, 0464, true},  {Class::Group, 0644, false}, {Class::Other, 0464, false},
      {Class::Other, 0644, false}, {Class::Other, 0466, true},
  };
  // Ids that no account here has.
  constexpr uid_t kUser = 54321, kStranger = 54322;
  constexpr gid_t kUserGroup = 54321, kStrangerGroup = 54322;

  TempDir dir;
  std::filesystem::permissions(dir.Path(), std::filesystem::perms(0755));
  const std::vector<std::uint8_t> image(16, 1);
  for (const bool asRoot : {true, false}) {
    const uid_t uid = asRoot ? 0 : kUser;
    const gid_t gid = asRoot ? getegid() : kUserGroup;
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << (asRoot ? "root" : "user") << ", " << kClassNames[static_cast<int>(c.cls)]
                   << ", mode 0" << std::oct << c.mode);
      const std::string path = dir.Write("f.vkr", image);
      ASSERT_EQ(chown(path.c_str(), c.cls == Class::Owner ? uid : kStranger,
                      c.cls == Class::Other ? kStrangerGroup : gid),
                0);
      ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
      bool opened = false;
      if (asRoot) {
        TFirmwareFile file;
        opened = file.Open(path);
      } else {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          const bool dropped = setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
          TFirmwareFile file;
          _exit(!dropped ? 2 : file.Open(path) ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 2) << "cannot become another user";
        opened = WEXITSTATUS(status) == 0;
      }
      EXPECT_EQ(opened, c.accepted);
      std::filesystem::remove(path);
    }
  }
}

}  // namespace
}  // namespace velkor::testing
