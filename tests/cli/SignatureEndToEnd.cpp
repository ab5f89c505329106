// Signed firmware, end to end: keys and signatures made by the real
// minisign in each test, every verdict of the loader held against
// `minisign -V`'s, and nothing sent to the controller when the file is
// refused.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "CliFixture.hpp"
#include "velkor/ControllerModel.hpp"

namespace velkor::clitest {
namespace {

using json = nlohmann::json;

const std::string kMinisign = "/usr/bin/minisign";
const std::string kNotSigned = "The firmware file is not signed by a trusted key.";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::uint8_t> FromBase64(const std::string& text) {
  std::vector<std::uint8_t> bytes(text.size());
  std::size_t size = 0;
  EXPECT_EQ(sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &size,
                              nullptr, sodium_base64_VARIANT_ORIGINAL),
            0)
      << text;
  bytes.resize(size);
  return bytes;
}

std::string ToBase64(const std::vector<std::uint8_t>& bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);
  return text;
}

// Line `line` (0-based) of a signature file, its base64 decoded, changed
// by `change` and encoded again.
void ChangeBase64Line(const fs::path& sig, std::size_t line,
                      const std::function<void(std::vector<std::uint8_t>&)>& change) {
  auto lines = TextLines(ReadText(sig));
  ASSERT_GT(lines.size(), line);
  auto bytes = FromBase64(lines[line]);
  change(bytes);
  lines[line] = ToBase64(bytes);
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  WriteText(sig, text);
}

class Signed : public Cli {
 protected:
  RunResult Minisign(const std::vector<std::string>& args, RunOptions options = {}) {
    std::vector<std::string> argv{kMinisign};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, Env(), options);
  }

  // A key pair without a password: NAME.pub and NAME.key.
  fs::path MakeKey(const std::string& name) {
    const RunResult r = Minisign(
        {"-G", "-W", "-p", File(name + ".pub").string(), "-s", File(name + ".key").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return File(name + ".pub");
  }

  // FILE.minisig, prehashed unless `legacy`.
  void Sign(const fs::path& file, const std::string& key, const std::string& comment,
            bool legacy = false) {
    std::vector<std::string> args{"-S", "-s",   File(key + ".key").string(), "-m", file.string(),
                                  "-t", comment};
    if (legacy) args.push_back("-l");
    const RunResult r = Minisign(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The verdict of the real tool; a signature file it cannot read within a
  // second (a pipe nobody writes) is no verdict of trust.
  bool MinisignVerifies(const fs::path& file, const fs::path& pub) {
    RunOptions options;
    options.limit = std::chrono::seconds(1);
    const RunResult r = Minisign({"-V", "-q", "-p", pub.string(), "-m", file.string()}, options);
    return !r.timedOut && r.status == 0;
  }

  // The key id minisign names in the public key's comment, where it has no
  // leading zeros, in all its 16 digits.
  std::string KeyIdOf(const fs::path& pub) {
    std::smatch m;
    const std::string first = TextLines(ReadText(pub)).at(0);
    EXPECT_TRUE(std::regex_search(first, m, std::regex(" ([0-9A-F]{1,16})$"))) << first;
    const std::string digits = m[1];
    return std::string(16 - digits.size(), '0') + digits;
  }
};

// Every way a signature can fail, each as minisign judges it: the loader
// refuses with status 3 and says which before anything reaches the
// controller; both forms of a good signature go through.
TEST_F(Signed, EveryVerdictAgreesWithMinisignAndNothingIsSentOnRefusal) {
  const fs::path trusted = MakeKey("maker");
  MakeKey("stranger");
  const fs::path received = File("received.bin");
  const fs::path out = File("mcu.bin");
  auto sim = StartSim({"--code", "2", "--link", "3", "--received-out", received.string(),
                       "--image-out", out.string()});

  struct Case {
    std::string name;
    // Makes FILE and its signature file.
    std::function<void(const fs::path& file, const fs::path& sig)> make;
    std::string detail;  // in the detail line of a refusal; empty: accepted
  };
  const auto flipByte = [](std::size_t at) {
    return [at](std::vector<std::uint8_t>& bytes) { bytes.at(at) ^= 0x01; };
  };
  const std::vector<Case> cases = {
      {"image byte flipped",
       [&](const fs::path& f, const fs::path&) {
         Sign(f, "maker", "release 1");
         auto bytes = ReadFileBytes(f);
         bytes[0x1234] ^= 0x40;
         WriteFileBytes(f, bytes);
       },
       "does not verify: the file is not the one that was signed"},
      {"image byte flipped, legacy signature",
       [&](const fs::path& f, const fs::path&) {
         Sign(f, "maker", "release 1", true);
         auto bytes = ReadFileBytes(f);
         bytes[0x2] ^= 0x01;
         WriteFileBytes(f, bytes);
       },
       "does not verify"},
      {"signature byte flipped",
       [&](const fs::path& f, const fs::path& s) {
         Sign(f, "maker", "release 1");
         ChangeBase64Line(s, 1, flipByte(2 + 8 + 17));
       },
       "does not verify"},
      {"trusted comment altered",
       [&](const fs::path& f, const fs::path& s) {
         Sign(f, "maker", "release 1");
         WriteText(s, std::regex_replace(ReadText(s), std::regex("release 1"), "release 2"));
       },
       "the trusted comment or its signature was altered"},
      {"comment signature byte flipped",
       [&](const fs::path& f, const fs::path& s) {
         Sign(f, "maker", "release 1");
         ChangeBase64Line(s, 3, flipByte(40));
       },
       "the trusted comment or its signature was altered"},
      {"key id changed",
       [&](const fs::path& f, const fs::path& s) {
         Sign(f, "maker", "release 1");
         ChangeBase64Line(s, 1, flipByte(2));
       },
       "is not one of the trusted keys"},
      {"signed by a key that is not trusted",
       [&](const fs::path& f, const fs::path&) { Sign(f, "stranger", "release 1"); },
       "key id " + KeyIdOf(File("stranger.pub")) + " is not one of the trusted keys"},
      {"no signature file", [](const fs::path&, const fs::path&) {},
       ".minisig: no such file; the firmware file has no signature"},
      {"empty signature file", [](const fs::path&, const fs::path& s) { WriteText(s, ""); },
       "not a signature file"},
      {"truncated signature file",
       [&](const fs::path& f, const fs::path& s) {
         Sign(f, "maker", "release 1");
         const std::string text = ReadText(s);
         WriteText(s, text.substr(0, text.size() / 2));
       },
       ".minisig: "},
      {"oversized signature file",
       [&](const fs::path& f, const fs::path& s) {
         Sign(f, "maker", "release 1");
         auto lines = TextLines(ReadText(s));
         lines[2] = "trusted comment: " + std::string(1 << 20, 'A');
         WriteText(s, lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n");
       },
       "larger than 16 KiB: not a signature file"},
      {"garbage signature file",
       [](const fs::path&, const fs::path& s) {
         WriteText(s, "untrusted comment: x\n!!!!\ntrusted comment: y\n????\n");
       },
       "its second line is not a signature"},
      {"signature file is a folder",
       [](const fs::path&, const fs::path& s) { fs::create_directory(s); }, "is a folder"},
      {"signature file is a pipe",
       [](const fs::path&, const fs::path& s) { ASSERT_EQ(mkfifo(s.c_str(), 0600), 0); },
       "is not a plain file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = ShortImage(2, "case" + std::to_string(++n) + ".vkr");
    const fs::path sig = file.string() + ".minisig";
    c.make(file, sig);
    EXPECT_FALSE(MinisignVerifies(file, trusted));
    const RunResult r =
        Loader({"update", file.string(), "--port", "COM3", "--trusted-key", trusted.string()});
    EXPECT_EQ(r.status, 3) << r.err;
    const auto lines = TextLines(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0], kNotSigned);
    EXPECT_TRUE(lines[1].starts_with("velkor-loader: " + sig.string() + ": ")) << lines[1];
    EXPECT_NE(lines[1].find(c.detail), std::string::npos) << lines[1];
    EXPECT_EQ(r.out, "") << "the controller was looked for";
    EXPECT_TRUE(!fs::exists(received) || fs::file_size(received) == 0);
  }

  // Both forms; what follows a signature's four lines is read by neither.
  for (const std::string form : {"prehashed", "legacy", "trailing megabyte"}) {
    SCOPED_TRACE(form);
    const fs::path file = ShortImage(2, form + ".vkr");
    Sign(file, "maker", "release 7", form == "legacy");
    if (form == "trailing megabyte") {
      const fs::path sig = file.string() + ".minisig";
      WriteText(sig, ReadText(sig) + std::string(1 << 20, 'A') + "\n");
    }
    EXPECT_TRUE(MinisignVerifies(file, trusted));
    fs::remove(out);
    const RunResult r = Loader(
        {"--json", "update", file.string(), "--port", "COM3", "--trusted-key", trusted.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    const json result = json::parse(TextLines(r.out).back());
    EXPECT_EQ(
        result["file"]["signature"],
        (json{{"key_id", KeyIdOf(trusted)}, {"trusted", true}, {"trusted_comment", "release 7"}}));
    EXPECT_EQ(result["file"]["unsigned_allowed"], false);
    const auto expected = sim::ExpectedImage(ReadFileBytes(file), 2);
    EXPECT_EQ(ReadFileBytes(out), expected);
  }
}

// Where no key is configured nothing is required, but what there is is
// told; --require-signature then refuses; --allow-unsigned lets a file
// through where a key is configured, and the result and the record say so.
TEST_F(Signed, RequirementFollowsTheKeysAndTheOptions) {
  const fs::path image = ShortImage(2, "fw.vkr");
  const fs::path received = File("received.bin");
  auto sim = StartSim({"--code", "2", "--link", "3", "--received-out", received.string()});
  const auto update = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"--json", "update", image.string(), "--port", "COM3"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Loader(args);
  };
  const auto result = [](const RunResult& r) { return json::parse(TextLines(r.out).back()); };

  RunResult r = update({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(result(r)["file"]["signature"].is_null()) << r.out;

  r = update({"--require-signature"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(result(r)["outcome"], "not_signed");
  EXPECT_EQ(result(r)["message"], kNotSigned);

  const fs::path pub = MakeKey("maker");
  Sign(image, "maker", "line build");
  r = update({"--require-signature"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("is not one of the trusted keys (no trusted key is configured)"),
            std::string::npos)
      << r.err;
  // Signed, no key to check it by: told, not trusted, taken.
  r = update({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      result(r)["file"]["signature"],
      (json{{"key_id", KeyIdOf(pub)}, {"trusted", false}, {"trusted_comment", "line build"}}));

  // A key in the user's folder makes the signature required.
  fs::create_directories(Config() / "velkor-loader" / "trusted-keys");
  fs::copy_file(pub, Config() / "velkor-loader" / "trusted-keys" / "maker.pub");
  fs::remove(image.string() + ".minisig");
  const std::uintmax_t before = fs::exists(received) ? fs::file_size(received) : 0;
  r = update({});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(fs::exists(received) ? fs::file_size(received) : 0, before);

  r = update(
      {"--allow-unsigned", "--records", File("records.db").string(), "--records-server", ""});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(result(r)["file"]["unsigned_allowed"], true);
  EXPECT_NE(r.err.find("is not signed by a trusted key; --allow-unsigned lets it through"),
            std::string::npos)
      << r.err;
  const RunResult records = Loader({"records", "--json", "--records", File("records.db").string()});
  ASSERT_EQ(records.status, 0) << records.err;
  const json record = json::parse(TextLines(records.out).at(0));
  EXPECT_EQ(record["file"]["unsigned_allowed"], true);
  EXPECT_TRUE(record["file"]["signature"].is_null());
  EXPECT_EQ(record["file"]["path"], image.string());
}

// The station refuses a file no unit would take before any worker starts;
// a signed one goes to every unit, and each record keeps its key.
TEST_F(Signed, StationChecksOnceBeforeItsWorkersAndRecordsTheKey) {
  const fs::path image = ShortImage(2, "fw.vkr");
  const fs::path pub = MakeKey("maker");
  const fs::path received = File("received.bin");
  auto sim = StartSim({"--code", "2", "--link", "3", "--received-out", received.string()});
  const std::vector<std::string> station{"station",          image.string(),
                                         "--port",           "COM3",
                                         "--trusted-key",    pub.string(),
                                         "--records",        File("records.db").string(),
                                         "--records-server", ""};
  RunResult r = Loader(station);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(TextLines(r.err).at(0), kNotSigned) << r.err;
  EXPECT_TRUE(!fs::exists(received) || fs::file_size(received) == 0);

  // Let through, said once by the station, and kept in the unit's record.
  std::vector<std::string> allowed = station;
  allowed.push_back("--allow-unsigned");
  r = Loader(allowed);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(image.string() +
                       " is not signed by a trusted key; --allow-unsigned lets it through"),
            std::string::npos)
      << r.err;

  Sign(image, "maker", "line 2 build");
  std::vector<std::string> withJson = station;
  withJson.insert(withJson.begin(), "--json");
  r = Loader(withJson);
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  // The station's own result names the file as the units took it.
  const json result = json::parse(TextLines(r.out).back());
  EXPECT_EQ(result["command"], "station");
  EXPECT_EQ(result["file"]["signature"]["key_id"], KeyIdOf(pub));
  EXPECT_EQ(result["file"]["signature"]["trusted"], true);
  const RunResult records = Loader({"records", "--json", "--records", File("records.db").string()});
  ASSERT_EQ(records.status, 0) << records.err;
  ASSERT_EQ(TextLines(records.out).size(), 3u) << records.out;
  EXPECT_EQ(json::parse(TextLines(records.out).at(0))["file"]["unsigned_allowed"], true);
  const json record = json::parse(TextLines(records.out).at(1));
  EXPECT_EQ(record["outcome"], "updated");
  EXPECT_EQ(record["file"]["unsigned_allowed"], false);
  EXPECT_EQ(
      record["file"]["signature"],
      (json{{"key_id", KeyIdOf(pub)}, {"trusted", true}, {"trusted_comment", "line 2 build"}}));
}

// Keys that cannot be used are named, and never taken for "no keys", which
// would let an unsigned file through.
TEST_F(Signed, UnusableKeysAreNamedAndRefuseTheUpdate) {
  const fs::path image = ShortImage(2, "fw.vkr");
  const fs::path pub = MakeKey("maker");
  const fs::path folder = File("keys");
  fs::create_directory(folder);
  WriteText(folder / "README", "keys of the line\n");
  WriteText(File("broken.pub"), "untrusted comment: x\nnot base64\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--trusted-key", File("missing.pub").string()},
       {},
       "trusted key " + File("missing.pub").string() + ": "},
      {{"--trusted-key", File("broken.pub").string()}, {}, "not a minisign public key"},
      {{"--trusted-key", File("maker.key").string()}, {}, "not a minisign public key"},
      {{},
       {"VELKOR_TRUSTED_KEYS=" + folder.string()},
       "trusted keys folder " + folder.string() + " holds README, which is not a .pub key file"},
      {{}, {"VELKOR_TRUSTED_KEYS=" + File("nokeys").string()}, "no such folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> argv{kLoader, "update", image.string(), "--port", "COM3"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env = Env();
    env.insert(env.end(), c.env.begin(), c.env.end());
    const RunResult r = RunProgram(argv, env);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  // The same folder with only its key: the key is trusted.
  fs::remove(folder / "README");
  fs::copy_file(pub, folder / "maker.pub");
  Sign(image, "maker", "from the folder");
  std::vector<std::string> env = Env();
  env.push_back("VELKOR_TRUSTED_KEYS=" + folder.string());
  const RunResult r = RunProgram({kLoader, "check", image.string()}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Signature: key " + KeyIdOf(pub) +
                       ", trusted; trusted comment: \"from the folder\"\n"),
            std::string::npos)
      << r.out;
}

// check shows the signature as an update would take it, in text and JSON,
// and ends as the update would where one is required.
TEST_F(Signed, CheckShowsTheSignature) {
  const fs::path image = MakeImage(2, "fw.vkr");
  const fs::path pub = MakeKey("maker");
  MakeKey("stranger");
  Sign(image, "stranger", "not ours");
  RunResult r = Loader({"check", image.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Signature: key " + KeyIdOf(File("stranger.pub")) +
                       ", not a trusted key here; trusted comment: \"not ours\"\n"),
            std::string::npos)
      << r.out;
  r = Loader({"--json", "check", image.string(), "--trusted-key", pub.string()});
  EXPECT_EQ(r.status, 3) << r.err;
  const json result = json::parse(TextLines(r.out).back());
  EXPECT_EQ(result["outcome"], "not_signed");
  EXPECT_EQ(result["file"]["signature"]["trusted"], false);
  EXPECT_EQ(result["file"]["signature"]["key_id"], KeyIdOf(File("stranger.pub")));
  r = Loader(
      {"--json", "check", image.string(), "--trusted-key", pub.string(), "--allow-unsigned"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(TextLines(r.out).back())["file"]["unsigned_allowed"], true);
  // A key given as its base64 line alone, as minisign prints it to share.
  Sign(image, "maker", "ours");
  WriteText(File("line.pub"), TextLines(ReadText(pub)).at(1) + "\n");
  r = Loader({"check", image.string(), "--trusted-key", File("line.pub").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Signature: key " + KeyIdOf(pub) + ", trusted; trusted comment: \"ours\"\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace velkor::clitest
