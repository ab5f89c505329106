// velkor-loader.exe run from a test under Wine, against the simulators that
// with-sims.sh links as COM<N> for each N of VELKOR_TEST_COMS (their images
// and logs in VELKOR_SIM_DIR).
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "velkor/testing/TempDir.hpp"

namespace velkor::wintest {

// The variable's value; empty when it is not set.
std::string Env(const char* name);
// "COM<N>" for each N of VELKOR_TEST_COMS.
std::vector<std::string> Coms();
// A path of this machine as Windows names it.
std::filesystem::path DosPath(std::string path);
// The velkor-loader.exe of this build, as Windows names it.
std::filesystem::path LoaderExe();
// What one simulator wrote: its image once programmed (".bin"), and its
// log (".log").
std::filesystem::path SimFile(const std::string& com, const char* ext);

std::string ReadText(const std::filesystem::path& path);
// The lines that are not empty, without their line ends.
std::vector<std::string> Lines(const std::string& text);
// Each line parsed; a line that is no JSON fails the test.
std::vector<nlohmann::json> JsonLines(const std::string& text);
std::wstring Wide(const std::string& utf8);

// Code 2's sample with all but its first eight blocks erased: a unit takes
// a few seconds.
std::string ShortImage(const testing::TempDir& dir);

struct LoaderRun {
  unsigned long status = 0;
  unsigned long pid = 0;
  std::string out;
  std::string err;
};

// Runs velkor-loader.exe with `args`, stdout and stderr into files of
// `dir`; ends it and fails the test if it outlasts `limit`.
LoaderRun Loader(const testing::TempDir& dir, const std::vector<std::string>& args,
                 std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace velkor::wintest
