// The device side of the serial protocol: the bootloaders and the
// application firmware of one controller, on the caller's clock.
#include "velkor/ControllerModel.hpp"

#include <algorithm>
#include <array>

namespace velkor::sim {
namespace {

enum class Msg { WakeUp, Nul, Sync, BootIdentify, AppIdentify, Start, Program, End, Abort };

enum class Match { None, Partial, Complete };

bool IsHexDigit(std::uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
bool IsMcuDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }
bool IsDataChar(std::uint8_t c) { return c >= 0x30 && c <= 0x3F; }

// How far `m` goes towards one of the host's messages. Each character of a
// pattern is either itself, 'd' (an MCU digit) or 'h' (a guard digit).
struct Pattern {
  std::string_view shape;
  Msg msg;
};
constexpr std::array<Pattern, 9> kPatterns{{
    {"U", Msg::WakeUp},
    {std::string_view("\0", 1), Msg::Nul},
    {".", Msg::Sync},
    {"I1.", Msg::BootIdentify},
    {":e1\r", Msg::AppIdentify},
    {":Qdhhhh\r", Msg::Start},
    {"Pd.", Msg::Program},
    {"X", Msg::End},
    {"Q", Msg::Abort},
}};

Match Classify(const std::string& m, Msg& msg) {
  Match best = Match::None;
  for (const Pattern& p : kPatterns) {
    if (m.size() > p.shape.size()) continue;
    bool fits = true;
    for (std::size_t i = 0; i < m.size() && fits; ++i) {
      const auto c = static_cast<std::uint8_t>(m[i]);
      switch (p.shape[i]) {
        case 'd':
          fits = IsMcuDigit(c);
          break;
        case 'h':
          fits = IsHexDigit(c);
          break;
        default:
          fits = c == static_cast<std::uint8_t>(p.shape[i]);
      }
    }
    if (!fits) continue;
    if (m.size() == p.shape.size()) {
      msg = p.msg;
      return Match::Complete;
    }
    best = Match::Partial;
  }
  return best;
}

char HexUpper(int nibble) { return "0123456789ABCDEF"[nibble & 0x0F]; }
std::uint8_t NibbleChar(std::uint32_t v) { return static_cast<std::uint8_t>(0x30 + (v & 0x0F)); }

struct Out {
  std::int64_t dueUs;
  std::uint8_t byte;
};

// The bytes on their way to the host, ordered by due time: a vector taken
// from a moving head, so that its storage serves again rather than a block
// being allocated for every few bytes.
class Outgoing {
 public:
  bool Empty() const { return head_ == bytes_.size(); }
  const Out& Front() const { return bytes_[head_]; }
  void PopFront() {
    ++head_;
    if (Empty()) {
      Clear();
    } else if (head_ >= kCompactAt && 2 * head_ >= bytes_.size()) {
      // A line that is never drained to the last byte.
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void Clear() {
    bytes_.clear();
    head_ = 0;
  }
  void Add(std::int64_t dueUs, std::uint8_t byte) {
    // Nearly every byte is due after those already queued.
    if (Empty() || bytes_.back().dueUs <= dueUs) {
      // Field by field: a whole Out put together first and copied in is
      // written in parts and read back at once, which stalls the store.
      Out& o = bytes_.emplace_back();
      o.dueUs = dueUs;
      o.byte = byte;
      return;
    }
    const auto at =
        std::upper_bound(bytes_.begin() + static_cast<std::ptrdiff_t>(head_), bytes_.end(), dueUs,
                         [](std::int64_t d, const Out& x) { return d < x.dueUs; });
    bytes_.insert(at, Out{dueUs, byte});
  }

 private:
  static constexpr std::size_t kCompactAt = 4096;
  std::vector<Out> bytes_;
  std::size_t head_ = 0;
};

using Part = ReplyPart;

}  // namespace

struct ControllerModel::Impl {
  explicit Impl(ModelConfig c)
      : config(std::move(c)), profile(LookUpProfile(config.controllerCode)) {
    inApplication = config.application;
    const int mcus = profile ? profile->mcuCount : 1;
    const int size = profile ? profile->firmwareSize : 0;
    for (int i = 0; i < mcus; ++i) mcu.push_back({std::vector<std::uint8_t>(size, 0xFF)});
    hits.assign(config.faults.size(), 0);
    fired.assign(config.faults.size(), 0);
  }

  struct Mcu {
    std::vector<std::uint8_t> image;
    int blocks = 0;
    bool completed = false;
    bool aborted = false;
  };

  ModelConfig config;
  std::optional<ModelProfile> profile;
  std::vector<Mcu> mcu;
  bool inApplication = false;
  int programming = 0;             // the MCU whose blocks are arriving, 0: none
  std::string message;             // a command so far
  std::string block;               // a data block so far
  std::vector<std::uint8_t> data;  // the last block's bytes
  std::vector<std::string> messages;
  Outgoing pending;
  std::int64_t txFreeUs = 0;
  std::vector<int> hits;   // occurrences of each fault's step seen
  std::vector<int> fired;  // times each fault has fired
  bool answered = false;   // the message in hand has had its reply

  std::int64_t ByteUs(std::uint32_t baud) const {
    return config.wirePaced && baud > 0 ? (10'000'000 + baud - 1) / baud : 0;
  }

  void Queue(std::int64_t due, std::uint8_t b) { pending.Add(due, b); }

  // Sends the parts of a reply, starting replyDelayUs after `endUs`.
  void Send(const std::vector<Part>& parts, std::uint32_t baud, std::int64_t endUs) {
    std::int64_t t = std::max(endUs + config.replyDelayUs, txFreeUs);
    const std::int64_t byteUs = ByteUs(baud);
    for (const Part& part : parts) {
      t += part.delayUs;
      for (char c : part.bytes) {
        t += byteUs;
        Queue(t, static_cast<std::uint8_t>(c));
      }
    }
    txFreeUs = t;
  }

  // The faults that fire at this occurrence of `step`, in script order.
  std::vector<const Fault*> FaultsAt(Step step, int mcuNumber, int blockNumber) {
    std::vector<const Fault*> out;
    for (std::size_t i = 0; i < config.faults.size(); ++i) {
      const Fault& f = config.faults[i];
      if (f.step != step || (f.mcu != 0 && f.mcu != mcuNumber)) continue;
      if (step == Step::Block && f.block != 0 && f.block != blockNumber) continue;
      const int occurrence = hits[i]++;
      if (occurrence < f.skip || (f.times >= 0 && fired[i] >= f.times)) continue;
      ++fired[i];
      out.push_back(&f);
    }
    return out;
  }

  // Answers one message: the faults for this step shape the reply first.
  void Reply(Step step, int mcuNumber, int blockNumber, std::string reply, std::uint32_t baud,
             std::int64_t endUs, std::uint32_t checksum = 0) {
    const auto faults = FaultsAt(step, mcuNumber, blockNumber);
    std::vector<Part> parts{{reply}};
    for (const Fault* f : faults) {
      if (f->kind == Fault::Kind::Silent) {
        parts.clear();
        break;
      }
      std::string& now = parts.front().bytes;
      const auto pos = std::min<std::size_t>(static_cast<std::size_t>(f->position), now.size());
      switch (f->kind) {
        case Fault::Kind::Silent:
          break;
        case Fault::Kind::BadChecksum:
          if (step == Step::Block) now = BlockReply(checksum + 1);
          break;
        case Fault::Kind::NulInReply: {
          const std::size_t length = now.size();
          now.insert(pos, static_cast<std::size_t>(f->count), '\0');
          std::string pushed = now.substr(length);
          now.resize(length);
          if (f->makeUp) parts.push_back({pushed, f->delayMs * 1000LL});
          break;
        }
        case Fault::Kind::Split:
          parts.insert(parts.begin() + 1, Part{now.substr(pos), f->delayMs * 1000LL});
          parts.front().bytes.resize(pos);
          break;
        case Fault::Kind::Flood:
          now.append(static_cast<std::size_t>(f->count), static_cast<char>(f->fill));
          break;
        case Fault::Kind::NoEnd:
          if (!now.empty()) now.back() = static_cast<char>(f->fill);
          break;
        case Fault::Kind::HighBits:
          // Only the low four bits of a checksum character carry its nibble.
          for (std::size_t i = 0; i + 1 < now.size(); ++i) {
            now[i] = static_cast<char>((f->fill & 0xF0) | (now[i] & 0x0F));
          }
          break;
      }
    }
    Answer(std::move(parts), baud, endUs);
  }

  // Sends the parts as the script leaves them, if any.
  void Answer(std::vector<Part> parts, std::uint32_t baud, std::int64_t endUs) {
    answered = true;
    if (config.script) config.script(messages.back(), parts);
    if (!parts.empty()) Send(parts, baud, endUs);
  }

  // The block reply of the family: 2, 4 or 8 nibble characters and ".".
  std::string BlockReply(std::uint32_t sum) const {
    std::string r;
    switch (profile->family) {
      case 1:
        r = {static_cast<char>(NibbleChar(sum >> 4)), static_cast<char>(NibbleChar(sum))};
        break;
      case 2:
      case 3:
        for (int shift = 12; shift >= 0; shift -= 4)
          r.push_back(static_cast<char>(NibbleChar(sum >> shift)));
        break;
      default:
        for (int byte = 0; byte < 4; ++byte) {
          r.push_back(static_cast<char>(NibbleChar(sum >> (8 * byte + 4))));
          r.push_back(static_cast<char>(NibbleChar(sum >> (8 * byte))));
        }
    }
    return r + ".";
  }

  std::uint32_t Checksum(const std::vector<std::uint8_t>& data) const {
    std::uint32_t sum = 0;
    switch (profile->family) {
      case 1:
        for (auto b : data) sum += b;
        return sum & 0xFF;
      case 2:
      case 3:
        for (std::size_t i = 0; i < data.size(); ++i) sum ^= i % 2 == 0 ? data[i] : data[i] << 8;
        return sum;
      default:
        for (std::size_t i = 0; i + 3 < data.size(); i += 4) {
          sum ^= data[i] | data[i + 1] << 8 | data[i + 2] << 16 |
                 static_cast<std::uint32_t>(data[i + 3]) << 24;
        }
        return sum;
    }
  }

  void OnBlock(std::uint32_t baud, std::int64_t endUs) {
    messages.emplace_back("block");
    data.resize(block.size() / 2);
    for (std::size_t i = 0; i < data.size(); ++i) {
      data[i] = static_cast<std::uint8_t>((block[2 * i] & 0x0F) << 4 | (block[2 * i + 1] & 0x0F));
    }
    block.clear();
    Mcu& m = mcu[static_cast<std::size_t>(programming - 1)];
    const std::size_t at = static_cast<std::size_t>(profile->programStart) +
                           static_cast<std::size_t>(m.blocks) * data.size();
    if (at + data.size() <= m.image.size()) {
      std::copy(data.begin(), data.end(), m.image.begin() + static_cast<std::ptrdiff_t>(at));
    }
    ++m.blocks;
    const std::uint32_t sum = Checksum(data);
    Reply(Step::Block, programming, m.blocks, BlockReply(sum), baud, endUs, sum);
  }

  // A message and its reply, or the silence after it.
  void OnMessage(Msg msg, std::uint32_t baud, std::int64_t endUs) {
    messages.push_back(message);
    answered = false;
    Respond(msg, baud, endUs);
    if (!answered) Answer({}, baud, endUs);
  }

  void Respond(Msg msg, std::uint32_t baud, std::int64_t endUs) {
    // The MCU that a start or program request names.
    const int digit = msg == Msg::Start     ? message[2] - '0'
                      : msg == Msg::Program ? message[1] - '0'
                                            : 0;
    const bool mcuExists = profile && digit >= 1 && digit <= profile->mcuCount;
    const int wasProgramming = programming;
    programming = 0;

    if (inApplication) {
      if (msg == Msg::AppIdentify) {
        std::string chars = config.appReplyChars;
        if (chars.empty()) {
          for (int v : {config.major, config.minor, config.controllerCode}) {
            chars.push_back(HexUpper(v >> 4));
            chars.push_back(HexUpper(v));
          }
        }
        Reply(Step::AppIdentify, 0, 0, "e" + chars + "\r", baud, endUs);
      } else if (msg == Msg::Start) {
        inApplication = false;  // the application hands over to its bootloader
      }
      if (inApplication) return;
    }

    switch (msg) {
      case Msg::WakeUp:
        if (config.answerWakeUp) Reply(Step::WakeUp, 0, 0, ".", baud, endUs);
        break;
      case Msg::BootIdentify:
        Reply(Step::BootIdentify, 0, 0, std::string{static_cast<char>(config.controllerCode), '.'},
              baud, endUs);
        break;
      case Msg::Start:
        if (mcuExists) {
          Reply(Step::Start, digit, 0, std::string(1, static_cast<char>(config.startReply)), baud,
                endUs);
        }
        break;
      case Msg::Program:
        if (mcuExists) {
          // Erased again, in the storage it had.
          Mcu& m = mcu[static_cast<std::size_t>(digit - 1)];
          std::fill(m.image.begin(), m.image.end(), 0xFF);
          m = Mcu{std::move(m.image)};
          programming = digit;
          Reply(Step::Program, digit, 0, "+", baud, endUs);
        }
        break;
      case Msg::End:
        if (wasProgramming) mcu[static_cast<std::size_t>(wasProgramming - 1)].completed = true;
        break;
      case Msg::Abort:
        if (wasProgramming) mcu[static_cast<std::size_t>(wasProgramming - 1)].aborted = true;
        break;
      case Msg::Nul:
      case Msg::Sync:
      case Msg::AppIdentify:  // the bootloader does not know it
        break;
    }
  }

  // How many of the `n` bytes at `bytes` go on the data block being
  // collected: the data characters up to the first other byte or the
  // block's end. None unless a block is due.
  std::size_t BlockRun(const std::uint8_t* bytes, std::size_t n) const {
    if (!programming || !message.empty()) return 0;
    const std::size_t missing = 2 * static_cast<std::size_t>(profile->blockSize) - block.size();
    const std::size_t most = std::min(n, missing);
    std::size_t run = 0;
    while (run < most && IsDataChar(bytes[run])) ++run;
    return run;
  }

  // A byte that is no part of a data block (those go in as BlockRun's runs).
  void OnByte(std::uint8_t b, std::uint32_t baud, std::int64_t atUs) {
    block.clear();  // a command cuts a partial block short
    message.push_back(static_cast<char>(b));
    while (!message.empty()) {
      Msg msg{};
      const Match match = Classify(message, msg);
      if (match == Match::Partial) return;
      if (match == Match::Complete) {
        OnMessage(msg, baud, atUs);
        message.clear();
        return;
      }
      message.erase(0, 1);  // not a message: look for one further on
    }
  }
};

ControllerModel::ControllerModel(ModelConfig config)
    : impl_(std::make_unique<Impl>(std::move(config))) {}
ControllerModel::~ControllerModel() = default;
ControllerModel::ControllerModel(ControllerModel&&) noexcept = default;
ControllerModel& ControllerModel::operator=(ControllerModel&&) noexcept = default;

const ModelConfig& ControllerModel::Config() const { return impl_->config; }

void ControllerModel::Receive(const std::uint8_t* data, std::size_t n, std::uint32_t baud,
                              std::int64_t nowUs) {
  Impl& m = *impl_;
  const bool understood =
      std::find(m.config.rates.begin(), m.config.rates.end(), baud) != m.config.rates.end();
  const std::int64_t byteUs = m.ByteUs(baud);
  const auto at = [&](std::size_t i) { return nowUs + static_cast<std::int64_t>(i + 1) * byteUs; };
  for (std::size_t i = 0; i < n; ++i) {
    // The characters of a data block, taken as a run up to the block's end:
    // byte by byte they would cost a call each.
    if (const std::size_t run = understood ? m.BlockRun(data + i, n - i) : 0; run > 0) {
      if (m.config.echo) {
        for (std::size_t k = i; k < i + run; ++k) m.Queue(at(k), data[k]);
      }
      m.block.append(reinterpret_cast<const char*>(data + i), run);
      i += run - 1;
      if (m.block.size() == 2 * static_cast<std::size_t>(m.profile->blockSize)) {
        m.OnBlock(baud, at(i));
      }
      continue;
    }
    if (m.config.echo) m.Queue(at(i), data[i]);
    if (understood) {
      m.OnByte(data[i], baud, at(i));
      continue;
    }
    // A byte at a rate the controller is not listening at is a framing
    // error to it: whatever it was collecting is lost.
    m.message.clear();
    m.block.clear();
    if (m.config.garbageAtOtherRates) {
      m.Send({{std::string(1, static_cast<char>(0x80 | (data[i] ^ 0x5A)))}}, baud, at(i));
    }
  }
}

void ControllerModel::Collect(std::int64_t nowUs, std::vector<std::uint8_t>& out) {
  auto& pending = impl_->pending;
  while (!pending.Empty() && pending.Front().dueUs <= nowUs) {
    out.push_back(pending.Front().byte);
    pending.PopFront();
  }
}

std::optional<std::int64_t> ControllerModel::NextDueUs() const {
  if (impl_->pending.Empty()) return std::nullopt;
  return impl_->pending.Front().dueUs;
}

void ControllerModel::DropPending() { impl_->pending.Clear(); }

bool ControllerModel::InBootloader() const { return !impl_->inApplication; }

const std::vector<std::uint8_t>& ControllerModel::Image(int mcu) const {
  static const std::vector<std::uint8_t> kNone;
  if (mcu < 1 || mcu > static_cast<int>(impl_->mcu.size())) return kNone;
  return impl_->mcu[static_cast<std::size_t>(mcu - 1)].image;
}

int ControllerModel::BlocksReceived(int mcu) const {
  if (mcu < 1 || mcu > static_cast<int>(impl_->mcu.size())) return 0;
  return impl_->mcu[static_cast<std::size_t>(mcu - 1)].blocks;
}

bool ControllerModel::Completed(int mcu) const {
  if (mcu < 1 || mcu > static_cast<int>(impl_->mcu.size())) return false;
  return impl_->mcu[static_cast<std::size_t>(mcu - 1)].completed;
}

bool ControllerModel::Aborted(int mcu) const {
  if (mcu < 1 || mcu > static_cast<int>(impl_->mcu.size())) return false;
  return impl_->mcu[static_cast<std::size_t>(mcu - 1)].aborted;
}

const std::vector<std::string>& ControllerModel::Messages() const { return impl_->messages; }

void ControllerModel::ClearMessages() { impl_->messages.clear(); }

}  // namespace velkor::sim
