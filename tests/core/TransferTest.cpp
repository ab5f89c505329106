// WriteBufferedData on the simulated line: every family, the start sequence
// variants, block replies and their faults, progress.
#include <algorithm>
#include <vector>

#include "Fixture.hpp"

namespace velkor::testing {
namespace {

using Kind = sim::WireEvent::Kind;
using FaultKind = sim::Fault::Kind;

// Calls the transfer directly, without running discovery or the Update command: Prepare puts the
// port, profile and buffer in the state those steps would leave. The file is kept as a member so
// that a test can compare the result with what was loaded.
class TransferTest : public LoaderTest {
 protected:
  // A controller of `code` on COM 1, found by discovery at `rate`, with the
  // sample image loaded as the Update command would leave it.
  sim::ControllerModel& Prepare(int code, sim::ModelConfig config, std::int32_t rate = 115200) {
    // The code given here replaces the one in the config, so tests may pass a config that holds
    // nothing but faults or reply settings.
    config.controllerCode = code;
    auto& model = Controller(1, config);
    port.SelectPort(PortId{1, {}});
    // The default of 115200 differs from the 9600 that some families switch to, which lets RateOf
    // tell a kept rate from a changed one. The port is left closed, as the transfer opens it
    // itself.
    port.BaudRate = rate;
    EXPECT_TRUE(loader->SelectDeviceProfile(TfUpdate::NormalizeControllerCode(code)));
    // A test that needs its own image fills the member before it calls Prepare; otherwise a sample
    // image is made. The order matters, because the copy to the loader's buffer happens here and
    // later changes to the file would not reach it.
    if (file.empty()) file = sim::MakeSampleImage(code, 7);
    std::copy(file.begin(), file.end(), loader->DataBuffer.begin());
    return model;
  }

  // The rate that each write went out at.
  std::vector<std::pair<std::uint32_t, std::string>> RatedWrites() const {
    // The rate is an event of its own on the line, so the latest one is carried forward to each
    // write that follows. A write before any rate event is listed with 0.
    std::vector<std::pair<std::uint32_t, std::string>> out;
    std::uint32_t baud = 0;
    for (const auto& e : sim::Events(1)) {
      if (e.kind == Kind::Baud) baud = e.baud;
      if (e.kind == Kind::Write) out.emplace_back(baud, e.bytes);
    }
    return out;
  }

  // The rate of the first write with exactly these bytes, or 0 if there was none. Comparing with a
  // real rate therefore also proves that the message was sent.
  std::uint32_t RateOf(const std::string& bytes) const {
    for (const auto& [baud, w] : RatedWrites()) {
      if (w == bytes) return baud;
    }
    return 0;
  }

  // The surface records every status text, and this filter leaves out those that are not progress,
  // such as errors.
  std::vector<std::string> ProgressTexts() const {
    std::vector<std::string> out;
    for (const auto& t : surface.statusTexts) {
      if (t.find(" of MCU ") != std::string::npos) out.push_back(t);
    }
    return out;
  }

  std::vector<std::uint8_t> file;
};

// With echo set, the model echoes and the loader runs in simple bus mode. The test switches both
// together, since the loader must know whether its own bytes come back.
struct FamilyCase {
  int code;
  bool echo;
};

class FamilyTest : public TransferTest, public ::testing::WithParamInterface<FamilyCase> {};

// Each MCU of the controller must end up with the same expected image, derived from the file and
// the code. Completion and abort are checked separately, so a correct image with a wrong ending
// still fails.
TEST_P(FamilyTest, ImageArrivesAsTheFileMustProduce) {
  const auto [code, echo] = GetParam();
  sim::ModelConfig config;
  config.echo = echo;
  auto& model = Prepare(code, config);
  loader->SimpleBusMode = echo;
  ASSERT_TRUE(loader->WriteBufferedData());
  const auto expected = sim::ExpectedImage(file, code);
  for (int mcu = 1; mcu <= loader->MCUCount; ++mcu) {
    EXPECT_TRUE(model.Completed(mcu)) << mcu;
    EXPECT_FALSE(model.Aborted(mcu)) << mcu;
    EXPECT_TRUE(model.Image(mcu) == expected) << "image of MCU " << mcu;
  }
  // The transfer must close the port it opened. The flag and the handle count are both checked, as
  // one could be right without the other.
  EXPECT_FALSE(port.Enabled);
  EXPECT_EQ(sim::OpenHandles(), 0);
  const auto texts = ProgressTexts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "100% of MCU " + std::to_string(loader->MCUCount));
  // Families 5 and 6 keep the rate discovery found; the others run at 9600.
  const int family = profile.Family;
  EXPECT_EQ(RateOf("P1."), family == 5 || family == 6 ? 115200u : 9600u);
}

// The codes reach every family in the profile table: 2 and 0 are family 1 with one and two MCUs, 4
// is family 2, 161 is 3, 6 and 8 are 5 with different program starts, 32 is 6, 9 is 7 and 11 is 8.
// The echo rows repeat families 1, 5, 6 and 7.
INSTANTIATE_TEST_SUITE_P(Families, FamilyTest,
                         ::testing::Values(FamilyCase{2, false}, FamilyCase{0, false},
                                           FamilyCase{4, false}, FamilyCase{161, false},
                                           FamilyCase{6, false}, FamilyCase{8, false},
                                           FamilyCase{32, false}, FamilyCase{9, false},
                                           FamilyCase{11, false}, FamilyCase{2, true},
                                           FamilyCase{6, true}, FamilyCase{32, true},
                                           FamilyCase{9, true}));

// Each MCU gets its own start and program request, and equal block counts show that the second one
// did not continue where the first ended.
TEST_F(TransferTest, TwoMcusAreProgrammedInTurnEachFromItsFirstBlock) {
  auto& model = Prepare(0, {});
  ASSERT_TRUE(loader->WriteBufferedData());
  EXPECT_TRUE(Wrote(1, std::string(":Q1") + std::string(kStartGuard) + "\r"));
  EXPECT_TRUE(Wrote(1, std::string(":Q2") + std::string(kStartGuard) + "\r"));
  EXPECT_TRUE(Wrote(1, "P2."));
  EXPECT_EQ(model.BlocksReceived(1), model.BlocksReceived(2));
  const auto texts = ProgressTexts();
  const auto second = std::find_if(texts.begin(), texts.end(),
                                   [](const std::string& t) { return t.ends_with("of MCU 2"); });
  ASSERT_NE(second, texts.end());
  // Progress is counted per MCU: the first text for MCU 2 must be back at 0% and not carry on from
  // 100%.
  EXPECT_EQ(*second, "0% of MCU 2");
}

// The fault is in block 2 of MCU 1, so programming has begun and must be aborted. MCU 2 must not
// even get its start request, which leaves its old program in place.
TEST_F(TransferTest, FailureInFirstMcuLeavesTheSecondUntouched) {
  sim::ModelConfig config;
  config.faults.push_back(
      {.kind = FaultKind::BadChecksum, .step = sim::Step::Block, .mcu = 1, .block = 2});
  auto& model = Prepare(0, config);
  EXPECT_FALSE(loader->WriteBufferedData());
  EXPECT_EQ(surface.status, msg::ChecksumError);
  EXPECT_TRUE(model.Aborted(1));
  EXPECT_EQ(model.BlocksReceived(2), 0);
  EXPECT_FALSE(Wrote(1, std::string(":Q2") + std::string(kStartGuard) + "\r"));
  EXPECT_EQ(sim::OpenHandles(), 0);
}

// Code 4 has AutoBaudOnEquals set, so "=" as the start reply calls for the wake-up. MCU 2 must
// complete as well, which shows that the detour works for each MCU in turn.
TEST_F(TransferTest, EqualsWithAutoBaudRunsTheWakeUpAndSkipsTheSync) {
  sim::ModelConfig config;
  config.startReply = '=';
  auto& model = Prepare(4, config);
  ASSERT_TRUE(loader->WriteBufferedData());
  EXPECT_TRUE(model.Completed(2));
  const auto& msgs = model.Messages();
  const auto start =
      std::find(msgs.begin(), msgs.end(), std::string(":Q1") + std::string(kStartGuard) + "\r");
  const auto program = std::find(msgs.begin(), msgs.end(), std::string("P1."));
  ASSERT_NE(start, msgs.end());
  ASSERT_NE(program, msgs.end());
  // Both searches run between the start and the program request, and a result equal to the end of
  // that stretch means not found. So "U" must be there and "." must not.
  EXPECT_NE(std::find(start, program, std::string("U")), program);
  EXPECT_EQ(std::find(start, program, std::string(".")), program);
  EXPECT_EQ(RateOf("P1."), 9600u);  // the rate the wake-up left
}

// Code 2 has AutoBaudOnEquals off, so the same "=" leads to no "U", and the program request goes
// out at 9600 as after any other answer.
TEST_F(TransferTest, EqualsWithoutAutoBaudIsJustAnAnswer) {
  sim::ModelConfig config;
  config.startReply = '=';
  auto& model = Prepare(2, config);
  ASSERT_TRUE(loader->WriteBufferedData());
  EXPECT_TRUE(model.Completed(1));
  EXPECT_FALSE(Wrote(1, "U"));
  EXPECT_EQ(RateOf("P1."), 9600u);
}

// Silence after the start request is not an error. The difference shows in the rate: family 1
// drops to 9600 after an answer, but here it stays at the 115200 found before.
TEST_F(TransferTest, UnansweredStartRequestGoesOnAtTheSavedRate) {
  sim::ModelConfig config;
  config.faults.push_back({.kind = FaultKind::Silent, .step = sim::Step::Start});
  auto& model = Prepare(2, config);
  ASSERT_TRUE(loader->WriteBufferedData());
  EXPECT_TRUE(model.Completed(1));
  EXPECT_EQ(RateOf("P1."), 115200u);
}

// Silence at this step does end the transfer, after at least 5 seconds of simulated time. No "Q"
// is sent, unlike after a failed block, and the status stays empty, so the outcome is the one
// place that tells the cause.
TEST_F(TransferTest, UnansweredProgramRequestFailsWithoutAbort) {
  sim::ModelConfig config;
  config.faults.push_back({.kind = FaultKind::Silent, .step = sim::Step::Program});
  auto& model = Prepare(2, config);
  const auto start = sim::NowUs();
  EXPECT_FALSE(loader->WriteBufferedData());
  EXPECT_GE(sim::NowUs() - start, 5'000'000);
  EXPECT_FALSE(Wrote(1, "Q"));
  EXPECT_FALSE(model.Aborted(1));
  EXPECT_EQ(loader->LastOutcome(), Outcome::TransferFailedNoProgramReply);
  EXPECT_EQ(surface.status, "");
  EXPECT_EQ(sim::OpenHandles(), 0);
}

// One fault in a block reply and what must come of it. Rows that succeed leave the cause at None,
// which is also the outcome expected after a good transfer.
struct ReplyFault {
  const char* name;
  sim::Fault fault;
  bool succeeds;
  Outcome cause = Outcome::None;  // of a failure
};

class ReplyFaultTest : public TransferTest, public ::testing::WithParamInterface<ReplyFault> {};

// Failure and "Q" go together: a failed block must be followed by the abort, and a repaired one
// must not.
TEST_P(ReplyFaultTest, BlockReplyFaults) {
  sim::ModelConfig config;
  config.faults.push_back(GetParam().fault);
  auto& model = Prepare(2, config);
  EXPECT_EQ(loader->WriteBufferedData(), GetParam().succeeds);
  EXPECT_EQ(model.Completed(1), GetParam().succeeds);
  EXPECT_EQ(Wrote(1, "Q"), !GetParam().succeeds);
  EXPECT_EQ(loader->LastOutcome(), GetParam().cause);
  if (GetParam().succeeds) {
    // A repair that dropped, repeated or shifted a block could still end in success, so the image
    // is compared as well.
    EXPECT_TRUE(model.Image(1) == sim::ExpectedImage(file, 2));
  } else {
    // These failures are not checksum errors, and showing that text would send the user after the
    // wrong cause.
    EXPECT_NE(surface.status, msg::ChecksumError);
  }
  EXPECT_EQ(sim::OpenHandles(), 0);
}

// A single NUL is repaired at the start or in the middle of the reply, provided the make-up byte
// follows. Without that byte, or with two NULs in a row, the transfer fails. A reply split by a 40
// ms gap is still one reply. The last argument names the tests, so each name must be unique and
// hold letters and digits only.
INSTANTIATE_TEST_SUITE_P(
    Faults, ReplyFaultTest,
    ::testing::Values(ReplyFault{"NulRepaired",
                                 {.kind = FaultKind::NulInReply,
                                  .step = sim::Step::Block,
                                  .block = 3,
                                  .position = 0,
                                  .count = 1,
                                  .makeUp = true},
                                 true},
                      ReplyFault{"NulInMiddleRepaired",
                                 {.kind = FaultKind::NulInReply,
                                  .step = sim::Step::Block,
                                  .block = 1,
                                  .position = 1,
                                  .count = 1,
                                  .makeUp = true},
                                 true},
                      ReplyFault{"NulNotRepaired",
                                 {.kind = FaultKind::NulInReply,
                                  .step = sim::Step::Block,
                                  .block = 3,
                                  .position = 0,
                                  .count = 1,
                                  .makeUp = false},
                                 false,
                                 Outcome::TransferFailedNulNotRepaired},
                      ReplyFault{"TwoNulsInARow",
                                 {.kind = FaultKind::NulInReply,
                                  .step = sim::Step::Block,
                                  .block = 2,
                                  .position = 0,
                                  .count = 2,
                                  .makeUp = true},
                                 false,
                                 Outcome::TransferFailedNulNotRepaired},
                      ReplyFault{"SplitReply",
                                 {.kind = FaultKind::Split,
                                  .step = sim::Step::Block,
                                  .block = 2,
                                  .position = 1,
                                  .delayMs = 40},
                                 true},
                      ReplyFault{
                          "ChecksumCharactersOutside30To3F",
                          {.kind = FaultKind::HighBits, .step = sim::Step::Block, .fill = 0x40},
                          true},
                      ReplyFault{"ReplyEndsInAnotherByte",
                                 {.kind = FaultKind::NoEnd, .step = sim::Step::Block, .block = 2},
                                 false,
                                 Outcome::TransferFailedNoReplyEnd},
                      ReplyFault{"SilentBlock",
                                 {.kind = FaultKind::Silent, .step = sim::Step::Block, .block = 4},
                                 false,
                                 Outcome::TransferFailedNoBlockReply}),
    [](const auto& info) { return std::string(info.param.name); });

// The count of 5 shows that the loader stops at the block whose reply was wrong and sends neither
// that block again nor the next one.
TEST_F(TransferTest, ChecksumMismatchShowsItsTextAndAborts) {
  sim::ModelConfig config;
  config.faults.push_back({.kind = FaultKind::BadChecksum, .step = sim::Step::Block, .block = 5});
  auto& model = Prepare(32, config);
  EXPECT_FALSE(loader->WriteBufferedData());
  EXPECT_EQ(surface.status, msg::ChecksumError);
  EXPECT_EQ(loader->LastOutcome(), Outcome::TransferFailedChecksum);
  EXPECT_TRUE(model.Aborted(1));
  EXPECT_EQ(model.BlocksReceived(1), 5);
}

TEST_F(TransferTest, ProgressRoundsHalvesToEven) {
  // A family 1 range of 200 blocks: the last byte that is not 0xFF ends block 200.
  file.assign(0x5000, 0xFF);
  // The code byte lies at 0x2, below the program start at 0x200, so it does not add to the blocks.
  file[2] = 2;
  // Even addresses are filled up to 0xE7E, which lies in the block 0x570 bytes short of 0x13F0;
  // the 200 blocks of 16 bytes end at 0xE80.
  for (int i = 0x200; i < 0x200 + 200 * 16; i += 2) file[static_cast<std::size_t>(i)] = 0x11;
  Prepare(2, {});
  ASSERT_TRUE(loader->WriteBufferedData());
  const auto texts = ProgressTexts();
  ASSERT_EQ(texts.size(), 200u);
  // Block n of 200 stands for n / 2 percent. Block 1 is 0.5 and rounds to 0, block 3 is 1.5 and
  // rounds to 2, block 5 is 2.5 and rounds to 2. Rounding halves up would give 1, 2 and 3.
  EXPECT_EQ(texts[0], "0% of MCU 1");
  EXPECT_EQ(texts[1], "1% of MCU 1");
  EXPECT_EQ(texts[2], "2% of MCU 1");
  EXPECT_EQ(texts[4], "2% of MCU 1");
  EXPECT_EQ(texts[199], "100% of MCU 1");
}

TEST_F(TransferTest, TrimAndRoundSendsOnlyTheBlocksThatHoldData) {
  // Family 2 (64-byte blocks): the last data byte at ProgramStart + 100.
  file.assign(0x8000, 0xFF);
  file[0xE] = 4;
  // Offset 100 falls in the second 64-byte block (64 to 127), so two blocks are sent in full and
  // the erased rest of the range is left out. Both MCUs get the same two.
  file[0x600 + 100] = 0x5A;
  auto& model = Prepare(4, {});
  ASSERT_TRUE(loader->WriteBufferedData());
  EXPECT_EQ(model.BlocksReceived(1), 2);
  EXPECT_EQ(model.BlocksReceived(2), 2);
  EXPECT_TRUE(model.Image(1) == sim::ExpectedImage(file, 4));
}

// Even with nothing to program the plan holds one block, so the controller still sees a complete
// transfer. One block of one is 100%, hence a single text and no 0% before it.
TEST_F(TransferTest, BlankRangeSendsItsOneBlockAndShowsFullProgress) {
  file.assign(0x5000, 0xFF);
  file[2] = 2;
  auto& model = Prepare(2, {});
  ASSERT_TRUE(loader->WriteBufferedData());
  EXPECT_EQ(model.BlocksReceived(1), 1);
  EXPECT_TRUE(model.Completed(1));
  EXPECT_EQ(ProgressTexts(), std::vector<std::string>{"100% of MCU 1"});
}

// The change is made in the loader's buffer itself, not in a copy. Erased bytes at odd addresses
// become 0x3F while those at even addresses stay 0xFF, and 0x211, an odd address in the next
// block, shows that unsent blocks are left alone.
TEST_F(TransferTest, FamilyOneReplacesErasedOddBytesInTheBuffer) {
  file.assign(0x5000, 0xFF);
  file[2] = 2;
  file[0x200] = 0x01;  // one data byte: the first block is sent
  Prepare(2, {});
  ASSERT_TRUE(loader->WriteBufferedData());
  EXPECT_EQ(loader->DataBuffer[0x201], 0x3F);
  EXPECT_EQ(loader->DataBuffer[0x202], 0xFF);
  EXPECT_EQ(loader->DataBuffer[0x211], 0xFF);  // past the block sent
  // 0x01, 0x3F, 0xFF, 0x3F as two characters each
  const auto writes = Writes(1);
  // A 16-byte block goes out as 32 characters, which is how it is picked out from the writes.
  const auto block = std::find_if(writes.begin(), writes.end(),
                                  [](const std::string& w) { return w.size() == 32; });
  ASSERT_NE(block, writes.end());
  EXPECT_EQ(block->substr(0, 8), "013???3?");
}

// A slice is recognised by its 64 characters, and a block of this family is made of 16 of them.
// The times are simulated microseconds, so the required gap is 100 ms; the loop checks the 15 gaps
// inside the first block.
TEST_F(TransferTest, SlicedFamiliesPauseAfterEverySlice) {
  auto& model = Prepare(32, {});
  ASSERT_TRUE(loader->WriteBufferedData());
  std::vector<std::int64_t> sliceTimes;
  for (const auto& e : sim::Events(1)) {
    if (e.kind == Kind::Write && e.bytes.size() == 64) sliceTimes.push_back(e.atUs);
  }
  ASSERT_EQ(static_cast<int>(sliceTimes.size()), 16 * model.BlocksReceived(1));
  for (std::size_t i = 1; i < 16; ++i) EXPECT_GE(sliceTimes[i] - sliceTimes[i - 1], 100'000);
}

TEST_F(TransferTest, UnknownFamilySendsNothing) {
  Prepare(2, {});
  // Set after Prepare, which would otherwise overwrite it with the family of code 2. No family 4
  // exists in the profile table, and the transfer must fail before it tries to open the port.
  profile.Family = 4;
  EXPECT_FALSE(loader->WriteBufferedData());
  EXPECT_TRUE(Writes(1).empty());
  EXPECT_TRUE(sim::OpenAttempts().empty());
}

TEST_F(TransferTest, NoMcuSendsNothingAndSucceeds) {
  Prepare(2, {});
  // With a count of 0 there is no MCU to fail, so the result is true although nothing was sent.
  // The port must still end up closed.
  loader->MCUCount = 0;
  EXPECT_TRUE(loader->WriteBufferedData());
  EXPECT_TRUE(Writes(1).empty());
  EXPECT_FALSE(port.Enabled);
}

// The plan on its own: erased bytes are 0xFF, blocks count from address 0,
// and what lies at or past the range's end is never looked at.
TEST(ProgramPlanTest, TrimsTheErasedTailToTheBlockOfTheLastDataByte) {
  // The expected end is exclusive and rounded up to a multiple of 16. The blocks are those from
  // 0x200 to that end, at least one: data at 0x210 gives end 0x220 and 2 blocks. Data below the
  // range still moves the end, as 0x2 gives 0x10, and rounding may pass the range's end, as 0x1004
  // gives 0x1010 with the range ending at 0x1008.
  struct Case {
    const char* what;
    std::int32_t programEnd;
    std::vector<std::int32_t> data;  // addresses that are not erased
    std::int32_t end;
    std::int32_t blocks;
  };
  // Family 1: 16-byte blocks; the range starts at 0x200.
  const Case cases[] = {
      {"all erased", 0x4000, {}, 0, 1},
      {"only below the range", 0x4000, {0x2}, 0x10, 1},
      {"first byte of the range", 0x4000, {0x2, 0x200}, 0x210, 1},
      {"last byte of a block", 0x4000, {0x20F}, 0x210, 1},
      {"first byte of the next block", 0x4000, {0x210}, 0x220, 2},
      {"last byte of the range", 0x4000, {0x300, 0x3FFF}, 0x4000, 0x3E0},
      {"past the range", 0x4000, {0x205, 0x4000, 0x4FFF}, 0x210, 1},
      {"range ending inside a block", 0x1008, {0x1004}, 0x1010, 0xE1},
      {"range ending inside a block, byte past it", 0x1008, {0x3F0, 0x1008}, 0x400, 0x20},
  };
  const proto::FamilyRow& family = *proto::FindFamily(1);
  for (const Case& c : cases) {
    std::vector<std::uint8_t> image(0x5000, 0xFF);
    // 0x7E stands for data in general: the plan depends on which bytes differ from 0xFF, not on
    // their values.
    for (const std::int32_t at : c.data) image[static_cast<std::size_t>(at)] = 0x7E;
    const proto::ProgramPlan plan = proto::PlanProgram(0x200, c.programEnd, family, image.data());
    EXPECT_EQ(plan.end, c.end) << c.what;
    EXPECT_EQ(plan.blocks, c.blocks) << c.what;
  }
}

}  // namespace
}  // namespace velkor::testing
