// The controller model on its own: what each message gets back, the block
// checksums of every family, the image it keeps, faults, sample images.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "RecordingSurface.hpp"
#include "velkor/ControllerModel.hpp"
#include "velkor/f_Update.hpp"

namespace velkor::sim {
namespace {

// Drives a model on a clock of its own, one message at a time.
class Conversation {
 public:
  explicit Conversation(ModelConfig config) : model(std::move(config)) {}

  // Sends `bytes` and returns everything that comes back within `waitUs`.
  std::string Say(const std::string& bytes, std::uint32_t baud = 9600,
                  std::int64_t waitUs = 1'000'000) {
    model.Receive(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), baud, nowUs);
    nowUs += waitUs;
    return Take();
  }
  std::string Take() {
    std::vector<std::uint8_t> out;
    model.Collect(nowUs, out);
    return {out.begin(), out.end()};
  }

  ControllerModel model;
  std::int64_t nowUs = 0;
};

ModelConfig Code(int code) {
  ModelConfig c;
  c.controllerCode = code;
  return c;
}

// The block message for `data`, two characters 0x30 + nibble per byte.
std::string Encode(const std::vector<std::uint8_t>& data) {
  std::string s;
  for (auto b : data) {
    s.push_back(static_cast<char>(0x30 + (b >> 4)));
    s.push_back(static_cast<char>(0x30 + (b & 0x0F)));
  }
  return s;
}

const std::string kStart = ":Q1A5C3\r";

TEST(Model, BootloaderAnswersItsMessages) {
  Conversation c(Code(0x9C));
  EXPECT_EQ(c.Say("U"), ".");
  EXPECT_EQ(c.Say("I1."), std::string("\x9C."));
  EXPECT_EQ(c.Say(":e1\r"), "");  // the application's request
  EXPECT_EQ(c.Say(kStart), "+");
  EXPECT_EQ(c.Say("."), "");
  EXPECT_EQ(c.Say(":Q3A5C3\r"), "");  // no third MCU
  EXPECT_EQ(c.Say("P1."), "+");
  // Once programming, ':' is a data character and "Q" the abort request.
  EXPECT_EQ(c.Say(":Q"), "");
  EXPECT_TRUE(c.model.Aborted(1));
  EXPECT_EQ(c.model.Messages(),
            (std::vector<std::string>{"U", "I1.", ":e1\r", kStart, ".", ":Q3A5C3\r", "P1.", "Q"}));
}

TEST(Model, ApplicationAnswersIdentifyAndHandsTheStartRequestToItsBootloader) {
  ModelConfig config = Code(0x20);
  config.application = true;
  config.major = 2;
  config.minor = 15;
  config.startReply = '=';
  Conversation c(config);
  EXPECT_EQ(c.Say("U"), "");
  EXPECT_EQ(c.Say("I1."), "");
  EXPECT_EQ(c.Say(":e1\r"), "e020F20\r");
  EXPECT_FALSE(c.model.InBootloader());
  EXPECT_EQ(c.Say(kStart), "=");
  EXPECT_TRUE(c.model.InBootloader());
  EXPECT_EQ(c.Say("I1."), std::string("\x20."));
}

TEST(Model, ApplicationReplyCharactersAsConfigured) {
  ModelConfig config = Code(2);
  config.application = true;
  config.appReplyChars = "0a0G2x";
  Conversation c(config);
  EXPECT_EQ(c.Say(":e1\r"), "e0a0G2x\r");
}

// The worked examples of the block reply, one per checksum kind.
struct ChecksumCase {
  const char* name;
  int code;
  std::vector<std::pair<int, std::uint8_t>> bytes;  // offset in block, value; the rest 0
  std::string reply;
};

class BlockChecksum : public ::testing::TestWithParam<ChecksumCase> {};

TEST_P(BlockChecksum, ReplyCarriesTheFamilysChecksum) {
  const auto& p = GetParam();
  const auto profile = LookUpProfile(p.code);
  ASSERT_TRUE(profile);
  std::vector<std::uint8_t> block(static_cast<std::size_t>(profile->blockSize), 0);
  for (auto [at, v] : p.bytes) block[static_cast<std::size_t>(at)] = v;
  Conversation c(Code(p.code));
  ASSERT_EQ(c.Say("P1."), "+");
  EXPECT_EQ(c.Say(Encode(block)), p.reply);
  EXPECT_EQ(c.model.BlocksReceived(1), 1);
}

std::vector<std::pair<int, std::uint8_t>> Sixteen01() {
  std::vector<std::pair<int, std::uint8_t>> v;
  for (int i = 0; i < 16; ++i) v.emplace_back(i, 0x01);
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Families, BlockChecksum,
    ::testing::Values(
        ChecksumCase{"Family1", 2, Sixteen01(), "10."},
        ChecksumCase{"Family1Substituted", 2, {{3, 0xFF}, {5, 0x3F}}, "3>."},  // 0xFF + 0x3F
        ChecksumCase{"Family2", 4, {{10, 0x34}, {21, 0x12}}, "1234."},
        ChecksumCase{"Family3", 161, {{0, 0x34}, {63, 0x12}}, "1234."},
        ChecksumCase{"Family5", 6, {{0, 0x78}, {1, 0x56}, {2, 0x34}, {3, 0x12}}, "78563412."},
        ChecksumCase{"Family6", 32, {{4, 0x78}, {9, 0x56}, {510, 0x34}, {511, 0x12}}, "78563412."},
        ChecksumCase{"Family7", 9, {{0, 0xAF}, {1, 0xAF}}, ":?:?0000."},
        ChecksumCase{"Family8", 11, {{60, 0x01}, {63, 0xF0}}, "010000?0."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Model, BlocksLandAtProgramStartInOrderUntilTheEndRequest) {
  Conversation c(Code(0));  // two MCUs, family 1
  const std::vector<std::uint8_t> first(16, 0x12), second(16, 0xAF);
  c.Say(kStart);
  c.Say("P2.");
  c.Say(Encode(first));
  c.Say(Encode(second));
  EXPECT_FALSE(c.model.Completed(2));
  c.Say("X");
  EXPECT_TRUE(c.model.Completed(2));
  EXPECT_FALSE(c.model.Completed(1));
  EXPECT_EQ(c.model.BlocksReceived(2), 2);
  const auto& image = c.model.Image(2);
  ASSERT_EQ(image.size(), 0x5000u);
  EXPECT_EQ(image[0x1FF], 0xFF);
  EXPECT_EQ(image[0x200], 0x12);
  EXPECT_EQ(image[0x20F], 0x12);
  EXPECT_EQ(image[0x210], 0xAF);
  EXPECT_EQ(image[0x21F], 0xAF);
  EXPECT_EQ(image[0x220], 0xFF);
  EXPECT_EQ(c.model.Image(1), std::vector<std::uint8_t>(0x5000, 0xFF));

  // A new program request starts the MCU over; "Q" aborts it.
  c.Say("P2.");
  EXPECT_EQ(c.model.BlocksReceived(2), 0);
  c.Say(Encode(first));
  c.Say("Q");
  EXPECT_TRUE(c.model.Aborted(2));
  EXPECT_FALSE(c.model.Completed(2));
}

TEST(Model, OnlyItsRatesAreUnderstood) {
  ModelConfig config = Code(2);
  config.rates = {9600};
  Conversation c(config);
  EXPECT_EQ(c.Say("I1.", 115200), "");
  EXPECT_EQ(c.Say("P1.", 9600), "+");
  EXPECT_EQ(c.Say(Encode(std::vector<std::uint8_t>(16, 1)), 38400), "");
  EXPECT_EQ(c.model.BlocksReceived(1), 0);
  // A block cut by a byte at the wrong rate is lost as a whole.
  const std::string block = Encode(std::vector<std::uint8_t>(16, 1));
  c.Say(block.substr(0, 10), 9600);
  c.Say("7", 38400);
  EXPECT_EQ(c.Say(block.substr(10), 9600), "");
  EXPECT_EQ(c.model.BlocksReceived(1), 0);

  config.garbageAtOtherRates = true;
  Conversation g(config);
  const std::string garbage = g.Say("I1.", 38400);
  ASSERT_EQ(garbage.size(), 3u);
  EXPECT_EQ(garbage.find_first_of(".\r"), std::string::npos);
}

TEST(Model, EchoComesBeforeTheReplyWhichWaitsForTheTurnaround) {
  ModelConfig config = Code(2);
  config.echo = true;
  config.replyDelayUs = 500;
  Conversation c(config);
  EXPECT_EQ(c.Say("I1.", 9600, 499), "I1.");
  EXPECT_EQ(c.Say("", 9600, 1), std::string("\x02."));
}

TEST(Model, WirePacedBytesTakeTenBitsEachWay) {
  ModelConfig config = Code(2);
  config.wirePaced = true;
  config.replyDelayUs = 0;
  ControllerModel m(config);
  const std::string msg = "I1.";
  m.Receive(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size(), 9600, 0);
  // 1042 us a byte at 9600: the message ends at 3126, the reply's bytes
  // are due one and two byte times later.
  EXPECT_EQ(m.NextDueUs(), 3126 + 1042);
  std::vector<std::uint8_t> out;
  m.Collect(3126 + 1042, out);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(m.NextDueUs(), 3126 + 2 * 1042);
  m.DropPending();
  EXPECT_FALSE(m.NextDueUs());
}

// A long reply taken a little at a time, with echoes due in its midst: the
// host gets every byte once, in due order.
TEST(Model, BytesTowardsTheHostComeInDueOrderHoweverTheyAreTaken) {
  std::string error;
  ModelConfig config = Code(2);
  config.wirePaced = true;  // 87 us a byte at 115200
  config.echo = true;
  config.replyDelayUs = 0;
  config.faults = {*ParseFault("flood:wakeup,count=10000,fill=Z", error)};
  ControllerModel m(config);
  const auto say = [&m](const std::string& bytes, std::int64_t nowUs) {
    m.Receive(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), 115200, nowUs);
  };
  // The echo at 87 us; the reply from 174 us on, a byte every 87 us.
  say("U", 0);
  std::vector<std::uint8_t> out;
  m.Collect(1000, out);
  EXPECT_EQ(std::string(out.begin(), out.end()), "U." + std::string(9, 'Z'));
  EXPECT_EQ(m.NextDueUs(), 1044);
  // Echoes due at 1087 and 1174 us, between the reply's bytes.
  say("QQ", 1000);
  std::int64_t nowUs = 1000;
  while (m.NextDueUs()) m.Collect(nowUs += 1000, out);
  EXPECT_EQ(std::string(out.begin(), out.end()),
            "U." + std::string(10, 'Z') + "QZQ" + std::string(10000 - 11, 'Z'));
  EXPECT_GE(nowUs, 174 + 87 * 10000);
}

// Faults, each on the reply it shapes: what arrives at once and what later.
struct FaultCase {
  const char* name;
  const char* text;
  int code;
  std::string message;  // sent after "P1." for block faults
  std::string atOnce;
  std::string later;  // within 200 ms
};

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, ShapeTheReply) {
  const auto& p = GetParam();
  std::string error;
  const auto fault = ParseFault(p.text, error);
  ASSERT_TRUE(fault) << error;
  ModelConfig config = Code(p.code);
  config.faults = {*fault};
  Conversation c(config);
  if (fault->step == Step::Block) c.Say("P1.");
  EXPECT_EQ(c.Say(p.message, 115200, 5'000), p.atOnce);
  EXPECT_EQ(c.Say("", 115200, 200'000), p.later);
}

const std::string kBlock1 = Encode(std::vector<std::uint8_t>(16, 1));  // sum 0x10

INSTANTIATE_TEST_SUITE_P(
    Kinds, Faults,
    ::testing::Values(
        FaultCase{"NulMadeUp", "nul:block,pos=0,makeup", 2, kBlock1,
                  std::string("\0"
                              "10",
                              3),
                  "."},
        FaultCase{"NulLost", "nul:block=1,pos=1", 2, kBlock1,
                  std::string("1\0"
                              "0",
                              3),
                  ""},
        FaultCase{"TwoNuls", "nul:block,count=2,makeup,delay=20", 2, kBlock1,
                  std::string("\0\0"
                              "1",
                              3),
                  "0."},
        FaultCase{"BadSum", "badsum:block=1", 2, kBlock1, "11.", ""},
        FaultCase{"OtherBlockUntouched", "badsum:block=2", 2, kBlock1, "10.", ""},
        FaultCase{"SilentIdentify", "silent:identify", 2, "I1.", "", ""},
        FaultCase{"SplitIdentify", "split:identify,pos=1,delay=40", 7, "I1.", "\x07", "."},
        FaultCase{"FloodAfterWakeUp", "flood:wakeup,count=300,fill=x", 2, "U",
                  "." + std::string(300, 'x'), ""},
        FaultCase{"BlockWithoutItsEnd", "noend:block=1", 2, kBlock1, "10U", ""},
        FaultCase{"IdentifyEndsInFill", "noend:identify,fill=0x0D", 7, "I1.", "\x07\r", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The script sees every message, answered or not, after the faults, and
// what it leaves is what goes out, on the parts' timing.
TEST(Model, ReplyScriptSeesEveryReplyAndHasTheLastWord) {
  ModelConfig config = Code(2);
  std::string error;
  config.faults = {*ParseFault("silent:wakeup", error)};
  std::vector<std::pair<std::string, std::string>> seen;
  config.script = [&seen](const std::string& message, std::vector<ReplyPart>& parts) {
    seen.emplace_back(message, parts.empty() ? "-" : parts.front().bytes);
    if (message == "I1.") parts = {{"a", 0}, {"b", 500'000}};
    if (message == ".") parts = {{"!", 0}};
  };
  Conversation c(config);
  EXPECT_EQ(c.Say("U"), "");
  EXPECT_EQ(c.Say("I1.", 9600, 100'000), "a");
  EXPECT_EQ(c.Say("", 9600, 500'000), "b");
  EXPECT_EQ(c.Say("."), "!");
  EXPECT_EQ(c.Say(kStart), "+");
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"U", "-"}, {"I1.", std::string("\x02.")}, {".", "-"}, {kStart, "+"}}));
}

TEST(Model, FaultsSkipAndStopAsScripted) {
  std::string error;
  ModelConfig config = Code(2);
  config.faults = {*ParseFault("silent:identify,skip=1,times=2", error)};
  Conversation c(config);
  EXPECT_EQ(c.Say("I1."), std::string("\x02."));
  EXPECT_EQ(c.Say("I1."), "");
  EXPECT_EQ(c.Say("I1."), "");
  EXPECT_EQ(c.Say("I1."), std::string("\x02."));
}

TEST(Model, FaultOnOneMcuLeavesTheOther) {
  std::string error;
  ModelConfig config = Code(0);
  config.faults = {*ParseFault("silent:program,mcu=2", error)};
  Conversation c(config);
  EXPECT_EQ(c.Say("P1."), "+");
  EXPECT_EQ(c.Say("P2."), "");
}

struct ParseCase {
  const char* text;
  Fault::Kind kind;
  Step step;
  int block, position, count, delayMs, mcu, times, skip;
  bool makeUp;
  std::uint8_t fill;
};

TEST(FaultText, ParsesEveryOption) {
  using K = Fault::Kind;
  const ParseCase cases[] = {
      {"silent:program", K::Silent, Step::Program, 0, 0, 1, 50, 0, -1, 0, false, 'U'},
      {"nul:block=3,pos=2,makeup", K::NulInReply, Step::Block, 3, 2, 1, 50, 0, -1, 0, true, 'U'},
      {"nul:block,count=2,delay=120,mcu=2", K::NulInReply, Step::Block, 0, 0, 2, 120, 2, -1, 0,
       false, 'U'},
      {"badsum:block=5,times=1", K::BadChecksum, Step::Block, 5, 0, 1, 50, 0, 1, 0, false, 'U'},
      {"flood:wakeup,count=300,fill=0x00", K::Flood, Step::WakeUp, 0, 0, 300, 50, 0, -1, 0, false,
       0},
      {"split:app,pos=1,delay=40,skip=1", K::Split, Step::AppIdentify, 0, 1, 1, 40, 0, -1, 1, false,
       'U'},
      {"silent:start,fill=Z", K::Silent, Step::Start, 0, 0, 1, 50, 0, -1, 0, false, 'Z'},
      {"silent:identify", K::Silent, Step::BootIdentify, 0, 0, 1, 50, 0, -1, 0, false, 'U'},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto f = ParseFault(c.text, error);
    ASSERT_TRUE(f) << c.text << ": " << error;
    EXPECT_EQ(f->kind, c.kind) << c.text;
    EXPECT_EQ(f->step, c.step) << c.text;
    EXPECT_EQ(f->block, c.block) << c.text;
    EXPECT_EQ(f->position, c.position) << c.text;
    EXPECT_EQ(f->count, c.count) << c.text;
    EXPECT_EQ(f->delayMs, c.delayMs) << c.text;
    EXPECT_EQ(f->mcu, c.mcu) << c.text;
    EXPECT_EQ(f->times, c.times) << c.text;
    EXPECT_EQ(f->skip, c.skip) << c.text;
    EXPECT_EQ(f->makeUp, c.makeUp) << c.text;
    EXPECT_EQ(f->fill, c.fill) << c.text;
  }
}

TEST(FaultText, RefusesBadText) {
  for (const char* text :
       {"", "silent", "loud:block", "silent:", "silent:nowhere", "badsum:program", "nul:identify=3",
        "nul:block=x", "nul:block=-1", "nul:block,pos", "nul:block,frob=1", "flood:wakeup,count=0",
        "silent:start,mcu=3", "flood:wakeup,fill=xy", "silent:program,block=2",
        "nul:block,makeup=1", "silent:start,times=0"}) {
    std::string error;
    EXPECT_FALSE(ParseFault(text, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  // An unknown kind or step is answered with every one there is.
  std::string error;
  ParseFault("loud:block", error);
  EXPECT_NE(error.find("(silent, nul, badsum, flood, split, highbits, noend)"), std::string::npos)
      << error;
  ParseFault("silent:nowhere", error);
  EXPECT_NE(error.find("(wakeup, identify, app, start, program, block)"), std::string::npos)
      << error;
}

// What velkor-sim's completion offers: forms that parse, every kind and step
// among them.
TEST(FaultText, FormsParseAndNameEveryKindAndStep) {
  const std::vector<std::string> forms = velkor::sim::FaultForms();
  std::set<std::string> kinds, steps;
  for (const std::string& form : forms) {
    std::string error;
    EXPECT_TRUE(ParseFault(form, error)) << form << ": " << error;
    kinds.insert(form.substr(0, form.find(':')));
    steps.insert(form.substr(form.find(':') + 1));
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"silent", "nul", "badsum", "flood", "split", "highbits",
                                          "noend"}));
  EXPECT_EQ(steps,
            (std::set<std::string>{"wakeup", "identify", "app", "start", "program", "block"}));
  EXPECT_EQ(std::count(forms.begin(), forms.end(), "badsum:block"), 1);
  EXPECT_EQ(std::count(forms.begin(), forms.end(), "badsum:program"), 0);
}

TEST(Images, ExpectedImageTrimsRoundsAndSubstitutes) {
  // Family 2, 64-byte blocks: the last data byte at ProgramStart + 100 sends
  // two blocks, the second padded with 27 erased bytes.
  std::vector<std::uint8_t> file(0x8000, 0xFF);
  file[0xE] = 4;
  file[0x600] = 0x11;
  file[0x600 + 100] = 0x5A;
  file[0x601] = 0xFF;
  auto expected = ExpectedImage(file, 4);
  ASSERT_EQ(expected.size(), 0x8000u);
  EXPECT_EQ(expected[0xE], 0xFF);  // below the range: never sent
  EXPECT_EQ(expected[0x600], 0x11);
  EXPECT_EQ(expected[0x601], 0xFF);  // only family 1 substitutes
  EXPECT_EQ(expected[0x600 + 100], 0x5A);

  // Family 1: erased bytes at odd offsets inside the sent blocks become 0x3F.
  std::vector<std::uint8_t> f1(0x5000, 0xFF);
  f1[2] = 2;
  f1[0x200] = 0x01;
  f1[0x4000] = 0x77;  // past ProgramEnd: loaded, never sent
  expected = ExpectedImage(f1, 2);
  EXPECT_EQ(expected[0x200], 0x01);
  EXPECT_EQ(expected[0x201], 0x3F);
  EXPECT_EQ(expected[0x202], 0xFF);
  EXPECT_EQ(expected[0x20F], 0x3F);
  EXPECT_EQ(expected[0x211], 0xFF);  // the next block is not sent
  EXPECT_EQ(expected[0x4000], 0xFF);

  // No trim: a last byte that is not erased sends the whole range.
  f1[0x3FFF] = 0x00;
  expected = ExpectedImage(f1, 2);
  EXPECT_EQ(expected[0x3FFF], 0x00);
  EXPECT_EQ(expected[0x3FFE], 0xFF);  // even offset
  EXPECT_EQ(expected[0x3FFD], 0x3F);

  // A blank range still sends its first block.
  std::vector<std::uint8_t> blank(0x5000, 0xFF);
  blank[2] = 2;
  expected = ExpectedImage(blank, 2);
  EXPECT_EQ(expected[0x201], 0x3F);
  EXPECT_EQ(expected[0x211], 0xFF);

  EXPECT_TRUE(ExpectedImage(std::vector<std::uint8_t>(0x4FFF, 0), 2).empty());
  EXPECT_TRUE(ExpectedImage(std::vector<std::uint8_t>(0x5000, 0), 12).empty());
}

TEST(Images, SampleImagesFitTheirProfile) {
  for (int code : {0, 2, 26, 4, 164, 161, 6, 8, 9, 11, 40, 129, 160, 170}) {
    const auto p = LookUpProfile(code);
    ASSERT_TRUE(p) << code;
    const auto image = MakeSampleImage(code, 5);
    ASSERT_EQ(image.size(), static_cast<std::size_t>(p->firmwareSize)) << code;
    EXPECT_EQ(image[static_cast<std::size_t>(p->idOffset)], *FileCodeFor(code)) << code;
    EXPECT_NE(image, MakeSampleImage(code, 6)) << code;
    EXPECT_EQ(image, MakeSampleImage(code, 5)) << code;
    // Data from ProgramStart, an erased tail before ProgramEnd, whose last
    // block is padded; for family 5 the code byte sits just above the tail.
    int end = p->programEnd;
    while (image[static_cast<std::size_t>(end - 1)] == 0xFF) --end;
    EXPECT_LT(end, p->programEnd) << code;
    EXPECT_NE(end % p->blockSize, 0) << code;
    if (p->family == 5) {
      EXPECT_EQ(end, p->idOffset + 4) << code;
    } else {
      EXPECT_LT(end, p->programStart + 0x2000) << code;
    }
  }
  EXPECT_TRUE(MakeSampleImage(12).empty());
}

// The model's own table and the loader's must agree on every code, and so
// must the code byte of a file.
TEST(Profiles, ModelAndLoaderTablesAgree) {
  testing::RecordingSurface surface;
  TCOMPort port;
  TDeviceProfile profile;
  TfUpdate loader(surface, port, profile);
  for (int code = 0; code <= 255; ++code) {
    const auto mine = LookUpProfile(code);
    const bool theirs = loader.SelectDeviceProfile(TfUpdate::NormalizeControllerCode(code));
    ASSERT_EQ(theirs, mine.has_value()) << code;
    if (!mine) continue;
    EXPECT_EQ(loader.MCUCount, mine->mcuCount) << code;
    EXPECT_EQ(profile.Family, mine->family) << code;
    EXPECT_EQ(profile.FirmwareSize, mine->firmwareSize) << code;
    EXPECT_EQ(profile.ProgramStart, mine->programStart) << code;
    EXPECT_EQ(profile.ProgramEnd, mine->programEnd) << code;
    EXPECT_EQ(profile.IdOffset, mine->idOffset) << code;
    // Both accept the same file code bytes, among them the one that the
    // controller's files carry.
    for (int fileCode = 0; fileCode <= 255; ++fileCode) {
      EXPECT_EQ(FileCodeFits(code, fileCode),
                TfUpdate::NormalizeFileCode(fileCode) == TfUpdate::NormalizeControllerCode(code))
          << code << " " << fileCode;
    }
    EXPECT_TRUE(FileCodeFits(code, *FileCodeFor(code))) << code;
  }
}

}  // namespace
}  // namespace velkor::sim
