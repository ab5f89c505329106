// Whether a file's write permission, as it applies to the caller, allows
// writing: the one place where the firmware file check depends on the OS.
#pragma once

#include <filesystem>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>
#endif

namespace velkor {

#ifdef _WIN32
// One read-only attribute for everyone; std::filesystem shows it as no
// write bit at all. Access lists are left to the open itself.
inline bool CallerClassMayWrite(const std::filesystem::path&, std::filesystem::perms perms) {
  return (perms & std::filesystem::perms::owner_write) != std::filesystem::perms::none;
}
#else
// The caller's own class decides: owner when its user owns the file, else
// group when it is in the file's group, else other. The kernel applies the
// same rule to an open, except for root, which it lets write anything;
// asking here makes root see the file as everyone else in its class does.
inline bool CallerClassMayWrite(const std::filesystem::path& path, std::filesystem::perms) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  if (st.st_uid == geteuid()) return (st.st_mode & S_IWUSR) != 0;
  bool inGroup = st.st_gid == getegid();
  if (!inGroup) {
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
    const int got = getgroups(count, groups.data());
    groups.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    inGroup = std::find(groups.begin(), groups.end(), st.st_gid) != groups.end();
  }
  return (st.st_mode & (inGroup ? S_IWGRP : S_IWOTH)) != 0;
}
#endif

}  // namespace velkor
