#include <cmath>
#include <cstring>
#include <optional>

#include "ScopeExit.hpp"
#include "velkor/Errors.hpp"
#include "velkor/f_Update.hpp"

namespace velkor {

namespace {

struct FamilySettings {
  std::int32_t blockSize;
  std::int32_t replyLength;
  int slices;  // 0: the message goes out in one write
  bool force9600;
};

std::optional<FamilySettings> SettingsOf(std::uint8_t family) {
  switch (family) {
    case 1:
      return FamilySettings{16, 3, 0, true};
    case 2:
    case 3:
      return FamilySettings{64, 5, 0, true};
    case 5:
      return FamilySettings{1024, 9, 0, false};
    case 6:
      return FamilySettings{512, 9, 16, false};
    case 7:
    case 8:
      return FamilySettings{64, 9, 2, true};
    default:
      return std::nullopt;
  }
}

constexpr std::int32_t kSliceLength = 64;

}  // namespace

void TfUpdate::SendAbort() {
  CmdStr = "Q";
  SendCmd(CmdStr);
}

void TfUpdate::ShowProgress(std::int32_t offset, std::int32_t transferEnd, int n) {
  const std::int32_t span = transferEnd - profile_.ProgramStart;
  int percent = 100;  // a blank range is its one block
  if (span > 0) {
    const std::int32_t done = (offset - profile_.ProgramStart) * 100;
    percent = static_cast<int>(std::nearbyint(static_cast<double>(done) / span));
  }
  surface_.SetStatusText(std::to_string(percent) + "%");
  surface_.SetStatusText(surface_.StatusText() + " of MCU " + std::to_string(n));
  surface_.ReportProgress(percent, n, MCUCount);
}

bool TfUpdate::ReceiveBlockReply(std::uint32_t checksum, bool& mismatch) {
  const auto fs = *SettingsOf(profile_.Family);
  const std::int32_t L = fs.replyLength;
  if (!WaitResponse(L, 1.0f)) return false;
  port_.Read(Response.data(), L);

  // Of two NUL bytes in a row only the first is removed: the byte moved into
  // place is not examined again.
  std::int32_t removed = 0;
  for (std::int32_t j = 0; j < L; ++j) {
    if (Response[static_cast<std::size_t>(j)] != 0) continue;
    ++removed;
    std::memmove(&Response[static_cast<std::size_t>(j)], &Response[static_cast<std::size_t>(j) + 1],
                 static_cast<std::size_t>(L - 1 - j));
  }
  if (removed != 0) {
    os::Sleep(200);
    if (port_.InQueCount() >= removed) {
      port_.Read(&Response[static_cast<std::size_t>(L - removed)], removed);
    }
  }
  if (Response[static_cast<std::size_t>(L - 1)] != '.') return false;

  auto nib = [this](int pos) {
    return static_cast<std::uint32_t>(Response[static_cast<std::size_t>(pos)] & 0x0F);
  };
  std::uint32_t decoded = 0;
  if (L == 3) {
    decoded = nib(0) << 4 | nib(1);
  } else if (L == 5) {
    decoded = nib(0) << 12 | nib(1) << 8 | nib(2) << 4 | nib(3);
  } else {
    for (int k = 0; k < 4; ++k) decoded |= (nib(2 * k) << 4 | nib(2 * k + 1)) << (8 * k);
  }
  mismatch = decoded != checksum;
  return true;
}

bool TfUpdate::TransferMcu(int n, std::int32_t transferEnd) {
  const auto fs = *SettingsOf(profile_.Family);
  const char digit = static_cast<char>('0' + n);

  const std::int32_t savedRate = port_.BaudRate;
  if (fs.force9600) port_.BaudRate = 9600;
  port_.Open();
  CmdStr = std::string(":Q") + digit + std::string(kStartGuard) + "\r";
  SendCmd(CmdStr);
  if (WaitResponse(1, 0.5f)) {
    port_.Read(Response.data(), 1);
    if (profile_.AutoBaudOnEquals && Response[0] == '=') {
      os::Sleep(20);
      Try_Auto_Baud();
    }
  } else {
    port_.Close();
    port_.BaudRate = savedRate;
    port_.Open();
  }
  os::Sleep(200);
  CmdStr = ".";
  SendCmd(CmdStr);  // goes nowhere when the wake-up left the port closed
  os::Sleep(200);
  port_.Close();
  port_.Open();

  CmdStr = std::string("P") + digit + ".";
  SendCmd(CmdStr);
  transferStarted_ = true;
  if (!WaitResponse(1, 5.0f)) return false;
  port_.Read(Response.data(), 1);
  programming_ = true;
  os::Sleep(500);
  port_.PurgeIn();

  std::int32_t offset = profile_.ProgramStart;
  do {
    std::uint16_t acc16 = 0;
    std::uint32_t acc32 = 0;
    CmdStr.clear();
    port_.PurgeIn();
    for (std::int32_t k = 0; k < fs.blockSize; ++k, ++offset) {
      const auto i = static_cast<std::size_t>(offset);
      std::uint8_t b = DataBuffer[i];
      switch (profile_.Family) {
        case 1:
          if (b == 0xFF && (i & 1) != 0) DataBuffer[i] = b = 0x3F;
          acc16 = static_cast<std::uint16_t>(acc16 + b);
          break;
        case 2:
        case 3:
          acc16 ^= static_cast<std::uint16_t>((i & 1) == 0 ? b : b << 8);
          break;
        default:
          if (i % 4 == 0) {
            acc32 ^= static_cast<std::uint32_t>(DataBuffer[i]) |
                     static_cast<std::uint32_t>(DataBuffer[i + 1]) << 8 |
                     static_cast<std::uint32_t>(DataBuffer[i + 2]) << 16 |
                     static_cast<std::uint32_t>(DataBuffer[i + 3]) << 24;
          }
          break;
      }
      CmdStr.push_back(static_cast<char>(0x30 + (b >> 4)));
      CmdStr.push_back(static_cast<char>(0x30 + (b & 0x0F)));
    }
    const std::uint32_t checksum = profile_.Family == 1  ? acc16 & 0xFFu
                                   : fs.replyLength == 5 ? acc16
                                                         : acc32;

    if (fs.slices == 0) {
      SendCmd(CmdStr);
    } else {
      // The whole message stays in CmdStr, so the echo counted is all of it.
      for (int s = 0; s < fs.slices; ++s) {
        SendCmd(CmdStr.substr(static_cast<std::size_t>(s * kSliceLength), kSliceLength));
        os::Sleep(100);
      }
    }

    bool mismatch = false;
    if (!ReceiveBlockReply(checksum, mismatch)) {
      SendAbort();
      return false;
    }
    if (mismatch) {
      surface_.SetStatusText(msg::ChecksumError);
      SendAbort();
      return false;
    }
    ShowProgress(offset, transferEnd, n);
  } while (offset < transferEnd);

  CmdStr = "X";
  SendCmd(CmdStr);
  programming_ = false;
  return true;
}

bool TfUpdate::WriteBufferedData() {
  const auto fs = SettingsOf(profile_.Family);
  if (!fs) {
    port_.Close();
    return false;
  }

  // Erased bytes (0xFF) at the end are not sent, apart from those that fill
  // out the last block.
  std::int32_t transferEnd = profile_.ProgramEnd;
  while (transferEnd > 0 && DataBuffer[static_cast<std::size_t>(transferEnd - 1)] == 0xFF) {
    --transferEnd;
  }
  if (transferEnd % fs->blockSize != 0) {
    transferEnd = (transferEnd / fs->blockSize + 1) * fs->blockSize;
  }

  ScopeExit cleanup([this] {
    programming_ = false;
    transferStarted_ = false;
    os::Sleep(100);
    port_.Close();
  });
  try {
    for (int n = 1; n <= MCUCount; ++n) {
      if (!TransferMcu(n, transferEnd)) return false;
    }
  } catch (const Cancelled&) {
    // The controller is mid-programming: tell it to stop before the port closes.
    if (programming_) SendAbort();
    throw;
  }
  return true;
}

}  // namespace velkor
