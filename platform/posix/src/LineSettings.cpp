/*
 * Translates both ways between a DCB's line settings and termios flags. ReadLine fills the DCB
 * from a termios, and WriteLine goes back, checking the DCB's values before it edits anything.
 * Both work on records in memory only, so fetching the termios from a port and applying it is left
 * to the caller. Rates pass through the host's table in either direction.
 */
#include "LineSettings.hpp"

#include "Host.hpp"

namespace velkor::posix {

namespace {
constexpr std::uint8_t kOddParity = 1;
constexpr std::uint8_t kEvenParity = 2;
constexpr std::uint8_t kTwoStopBits = 2;
constexpr std::uint32_t kControlEnable = 1;
constexpr std::uint32_t kRtsHandshake = 2;

// A speed missing from the table reads as 0, a rate that SpeedOf in turn refuses.
std::uint32_t RateOf(speed_t speed) {
  for (const auto& [rate, s] : host::kRates) {
    if (s == speed) return rate;
  }
  return 0;
}

bool SpeedOf(std::uint32_t rate, speed_t& speed) {
  for (const auto& [r, s] : host::kRates) {
    if (r == rate) {
      speed = s;
      return true;
    }
  }
  return false;
}

bool SizeFlag(std::uint8_t bits, tcflag_t& flag) {
  switch (bits) {
    case 5:
      flag = CS5;
      return true;
    case 6:
      flag = CS6;
      return true;
    case 7:
      flag = CS7;
      return true;
    case 8:
      flag = CS8;
      return true;
    default:
      return false;
  }
}

std::uint8_t SizeOf(tcflag_t cflag) {
  // CSIZE is a field of several bits, so the size is compared as a whole after masking; what
  // remains besides CS5 to CS7 is CS8.
  switch (cflag & CSIZE) {
    case CS5:
      return 5;
    case CS6:
      return 6;
    case CS7:
      return 7;
    default:
      return 8;
  }
}
}  // namespace

void MakeRaw(termios& t) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF | IXANY | INPCK);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | host::kHardwareFlow);
  // CLOCAL ignores the modem status lines, and without CREAD the receiver would stay off.
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
}

void ReadLine(const termios& t, TDCB& dcb) {
  // The output rate stands for both directions, which WriteLine sets alike.
  dcb.BaudRate = RateOf(cfgetospeed(&t));
  dcb.ByteSize = SizeOf(t.c_cflag);
  if (t.c_cflag & PARENB) {
    dcb.Parity = (t.c_cflag & PARODD) ? kOddParity : kEvenParity;
  } else {
    dcb.Parity = NOPARITY;
  }
  dcb.StopBits = (t.c_cflag & CSTOPB) ? kTwoStopBits : ONESTOPBIT;
  dcb.fBinary = 1;
  dcb.fParity = (t.c_iflag & INPCK) ? 1 : 0;
  dcb.fOutxCtsFlow = (t.c_cflag & host::kHardwareFlow) ? 1 : 0;
  dcb.fOutX = (t.c_iflag & IXON) ? 1 : 0;
  dcb.fInX = (t.c_iflag & IXOFF) ? 1 : 0;
  dcb.XonChar = static_cast<char>(t.c_cc[VSTART]);
  dcb.XoffChar = static_cast<char>(t.c_cc[VSTOP]);
}

bool WriteLine(const TDCB& dcb, termios& t) {
  speed_t speed{};
  tcflag_t size{};
  if (!SpeedOf(dcb.BaudRate, speed) || !SizeFlag(dcb.ByteSize, size)) return false;
  if (dcb.Parity != NOPARITY && dcb.Parity != kOddParity && dcb.Parity != kEvenParity) {
    return false;
  }
  if (dcb.StopBits != ONESTOPBIT && dcb.StopBits != kTwoStopBits) return false;
  // DTR may be 0 or 1, RTS also 2 for the handshake: DTR 2 or RTS 3 is refused.
  if (dcb.fDtrControl > kControlEnable || dcb.fRtsControl > kRtsHandshake) return false;
  if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return false;

  // The old size bits must go first: CS7 OR-ed onto CS8 would still be CS8.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | host::kHardwareFlow);
  t.c_cflag |= size;
  if (dcb.Parity != NOPARITY) t.c_cflag |= PARENB;
  if (dcb.Parity == kOddParity) t.c_cflag |= PARODD;
  if (dcb.StopBits == kTwoStopBits) t.c_cflag |= CSTOPB;
  // One termios flag covers both directions, so either request turns on RTS and CTS together;
  // ReadLine reports it back in fOutxCtsFlow alone.
  if (dcb.fOutxCtsFlow || dcb.fRtsControl == kRtsHandshake) t.c_cflag |= host::kHardwareFlow;

  t.c_iflag &= ~static_cast<tcflag_t>(INPCK | IXON | IXOFF);
  if (dcb.fParity) t.c_iflag |= INPCK;
  if (dcb.fOutX) t.c_iflag |= IXON;
  if (dcb.fInX) t.c_iflag |= IXOFF;
  // With neither direction in use, the characters already in t stay.
  if (dcb.fOutX || dcb.fInX) {
    t.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
    t.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
  }
  return true;
}

}  // namespace velkor::posix
