#include <cmath>
#include <cstring>

#include "ScopeExit.hpp"
#include "velkor/Errors.hpp"
#include "velkor/f_Update.hpp"

namespace velkor {

namespace {

// How long the reply to a program request that went out is still awaited
// after a stop: a controller answers it within a millisecond or two.
constexpr std::int64_t kReplyAfterStopUs = 50'000;

// The block checksum as the reply carries it, from its characters' low four
// bits: families 1 to 3 most significant nibble first, the 32-bit families
// least significant byte first, each byte high nibble first.
std::uint32_t DecodeChecksum(const proto::FamilyRow& fs, const std::uint8_t* r) {
  auto nib = [r](int pos) { return static_cast<std::uint32_t>(r[pos] & 0x0F); };
  std::uint32_t decoded = 0;
  if (fs.checksum == proto::Checksum::Xor32) {
    for (int k = 0; k < 4; ++k) decoded |= (nib(2 * k) << 4 | nib(2 * k + 1)) << (8 * k);
  } else {
    for (int k = 0; k < fs.replyLength - 1; ++k) decoded = decoded << 4 | nib(k);
  }
  return decoded;
}

// Prepares the block of `fs.blockSize` bytes at `at`: family 1 sends an
// erased byte at an odd address as 0x3F and keeps it so in the buffer.
// `message` becomes the block message, two characters 0x30 + nibble per byte,
// high nibble first. Returns the checksum the reply must carry.
std::uint32_t EncodeBlock(const proto::FamilyRow& fs, std::uint8_t* image, std::int32_t at,
                          std::string& message) {
  const auto start = static_cast<std::size_t>(at);
  const auto size = static_cast<std::size_t>(fs.blockSize);
  std::uint8_t* const block = image + start;
  std::uint32_t checksum = 0;
  switch (fs.checksum) {
    case proto::Checksum::Sum8:
      for (std::size_t k = (start & 1) == 0 ? 1 : 0; k < size; k += 2) {
        if (block[k] == 0xFF) block[k] = 0x3F;
      }
      for (std::size_t k = 0; k < size; ++k) checksum += block[k];
      checksum &= 0xFFu;
      break;
    case proto::Checksum::Xor16:
      // Even addresses are the low byte of their word.
      for (std::size_t k = 0; k < size; ++k) {
        checksum ^= static_cast<std::uint32_t>(block[k]) << ((start + k) & 1) * 8;
      }
      break;
    case proto::Checksum::Xor32:
      // The little-endian words that start inside the block.
      for (std::size_t i = (start + 3) / 4 * 4; i < start + size; i += 4) {
        checksum ^= static_cast<std::uint32_t>(image[i]) |
                    static_cast<std::uint32_t>(image[i + 1]) << 8 |
                    static_cast<std::uint32_t>(image[i + 2]) << 16 |
                    static_cast<std::uint32_t>(image[i + 3]) << 24;
      }
      break;
  }
  message.resize(2 * size);
  char* const out = message.data();
  for (std::size_t k = 0; k < size; ++k) {
    out[2 * k] = static_cast<char>(0x30 + (block[k] >> 4));
    out[2 * k + 1] = static_cast<char>(0x30 + (block[k] & 0x0F));
  }
  return checksum;
}

}  // namespace

void TfUpdate::SendAbort() { Send(proto::kAbort); }

void TfUpdate::ShowProgress(std::int32_t offset, std::int32_t transferEnd, int n) {
  const std::int32_t span = transferEnd - profile_.ProgramStart;
  int percent = 100;  // a blank range is its one block
  if (span > 0) {
    const std::int32_t done = (offset - profile_.ProgramStart) * 100;
    percent = static_cast<int>(std::nearbyint(static_cast<double>(done) / span));
  }
  surface_.ShowStatus(std::to_string(percent) + "%", StatusKind::Progress);
  surface_.ShowStatus(surface_.StatusText() + " of MCU " + std::to_string(n), StatusKind::Progress);
  surface_.ReportProgress(percent, n, MCUCount);
  Notify(events::Progress{percent, n, MCUCount});
}

bool TfUpdate::ReceiveBlockReply(const proto::FamilyRow& fs, std::int32_t offset, int n,
                                 std::uint32_t checksum, bool& mismatch) {
  const std::int32_t L = fs.replyLength;
  events::BlockAnswered answer{n, offset};
  if (!AwaitReply(proto::kBlockReplyWait, L)) {
    lastOutcome_ = Outcome::TransferFailedNoBlockReply;
    Notify(answer);
    return false;
  }
  ReadPort(Response.data(), L);

  // Of two NUL bytes in a row only the first is removed: the byte moved into
  // place is not examined again.
  std::int32_t removed = 0;
  for (std::int32_t j = 0; j < L; ++j) {
    if (Response[static_cast<std::size_t>(j)] != 0) continue;
    ++removed;
    std::memmove(&Response[static_cast<std::size_t>(j)], &Response[static_cast<std::size_t>(j) + 1],
                 static_cast<std::size_t>(L - 1 - j));
  }
  answer.nulRemoved = removed;
  if (removed != 0) {
    Pause(proto::kNulRefillPause);
    if (port_.InQueCount() >= removed) {
      ReadPort(&Response[static_cast<std::size_t>(L - removed)], removed);
      answer.nulRepaired = true;
    }
  }
  if (Response[static_cast<std::size_t>(L - 1)] != proto::kReplyEnd) {
    lastOutcome_ =
        removed != 0 ? Outcome::TransferFailedNulNotRepaired : Outcome::TransferFailedNoReplyEnd;
    Notify(answer);
    return false;
  }
  answer.complete = true;
  answer.checksum = DecodeChecksum(fs, Response.data());
  answer.checksumOk = answer.checksum == checksum;
  mismatch = !answer.checksumOk;
  Notify(answer);
  return true;
}

bool TfUpdate::TransferMcu(const proto::FamilyRow& fs, int n, std::int32_t transferEnd) {
  CheckCancel();
  Notify(events::McuStarted{n, MCUCount});
  const std::int32_t savedRate = port_.BaudRate;
  if (fs.force9600) port_.BaudRate = proto::kSlowRate;
  OpenPort();
  Send(proto::StartRequest(n));
  if (AwaitReply(proto::kStartWait, proto::kStartReplyLength)) {
    ReadPort(Response.data(), proto::kStartReplyLength);
    if (profile_.AutoBaudOnEquals && Response[0] == proto::kAutoBaudAnswer) {
      Pause(proto::kBeforeAutoBaudPause);
      Try_Auto_Baud();
    }
  } else {
    ClosePort();
    port_.BaudRate = savedRate;
    OpenPort();
  }
  Pause(proto::kSyncPause);
  Send(proto::kSync);  // goes nowhere when the wake-up left the port closed
  // The last moment to keep out a program that holds the line outside every
  // lock: once the program request is answered, the MCU is programming. The
  // search runs inside the pause, which sleeps only what is left of it. A
  // port refused here ends the MCU at once: the request would go nowhere,
  // and waiting for its reply would only blame the controller.
  const std::int64_t syncPauseEnd = BeginPause(proto::kSyncPause);
  const OsError holder = os::FindOtherHolders({port_.Id}).front();
  SleepTo(syncPauseEnd);
  ClosePort();
  if (holder.code != 0) {
    ReportPortTried(false, holder);
    lastOutcome_ = Outcome::TransferFailed;
    return false;
  }
  OpenPort();

  // A stop that came before the program request keeps it from going out.
  CheckCancel();
  Send(proto::ProgramRequest(n));
  transferStarted_ = true;
  // Once the request is out, its reply is heard even after a stop, so that
  // an MCU that took it gets the abort request.
  if (!AwaitReply(proto::kProgramWait, proto::kProgramReplyLength, kReplyAfterStopUs)) {
    lastOutcome_ = Outcome::TransferFailedNoProgramReply;
    return false;
  }
  ReadPort(Response.data(), proto::kProgramReplyLength);
  programming_ = true;
  Pause(proto::kProgramSettlePause);
  PurgeInput();

  std::int32_t offset = profile_.ProgramStart;
  do {
    CheckCancel();  // a reply taken after a stop sends no further block
    const std::int32_t blockStart = offset;
    PurgeInput();
    const std::uint32_t checksum = EncodeBlock(fs, DataBuffer.data(), blockStart, CmdStr);
    offset += fs.blockSize;
    Notify(events::BlockSent{n, blockStart, fs.blockSize, checksum});

    if (fs.slices == 0) {
      SendCmd(CmdStr);
    } else {
      // The whole message stays in CmdStr, so the echo counted is all of it.
      // A line that has gone takes no further slice: the reply wait follows
      // at once instead of a second and a half of pauses.
      for (int s = 0; s < fs.slices; ++s) {
        SendCmd(
            CmdStr.substr(static_cast<std::size_t>(s * proto::kSliceLength), proto::kSliceLength));
        if (port_.LineLost) break;
        Pause(proto::kSlicePause);
      }
    }

    bool mismatch = false;
    if (!ReceiveBlockReply(fs, blockStart, n, checksum, mismatch)) {
      SendAbort();
      return false;
    }
    if (mismatch) {
      lastOutcome_ = Outcome::TransferFailedChecksum;
      surface_.ShowStatus(msg::ChecksumError, StatusKind::Result);
      SendAbort();
      return false;
    }
    ShowProgress(offset, transferEnd, n);
  } while (offset < transferEnd);

  Send(proto::kEnd);
  programming_ = false;
  return true;
}

bool TfUpdate::WriteBufferedData() {
  const proto::FamilyRow* fs = proto::FindFamily(profile_.Family);
  if (fs == nullptr) {
    lastOutcome_ = Outcome::TransferFailed;
    ClosePort();
    return false;
  }

  // Erased bytes (0xFF) at the end are not sent, apart from those that fill
  // out the last block.
  const proto::ProgramPlan plan =
      proto::PlanProgram(profile_.ProgramStart, profile_.ProgramEnd, *fs, DataBuffer.data());
  const std::int32_t transferEnd = plan.end;
  Notify(events::TransferPlanned{profile_.ProgramStart, transferEnd, fs->blockSize, plan.blocks});

  ScopeExit cleanup([this] {
    programming_ = false;
    transferStarted_ = false;
    PauseToEnd(proto::kTransferEndPause);
    ClosePort();
  });
  try {
    for (int n = 1; n <= MCUCount; ++n) {
      const bool ok = TransferMcu(*fs, n, transferEnd);
      Notify(events::McuFinished{n, ok});
      if (!ok) return false;
    }
  } catch (const Cancelled&) {
    // The controller is mid-programming: tell it to stop before the port closes.
    if (programming_) SendAbort();
    throw;
  }
  return true;
}

}  // namespace velkor
