// The text form of a fault:  KIND ':' STEP { ',' OPTION }  (velkor-sim --help
// lists it for users).
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "velkor/ControllerModel.hpp"

namespace velkor::sim {
namespace {

// Turns the text of one fault into a Fault, or into an error message that quotes the text.
// ParseFault cuts the kind off at the first colon, then walks the comma-separated items from left
// to right: the first names the step, the later ones set fields over the defaults. Both tables
// serve the lookup and, through Names, the list of valid words in the errors. Limits on mcu, count
// and times wait until the last item is read.
constexpr std::pair<std::string_view, Fault::Kind> kKinds[] = {
    {"silent", Fault::Kind::Silent},      {"nul", Fault::Kind::NulInReply},
    {"badsum", Fault::Kind::BadChecksum}, {"flood", Fault::Kind::Flood},
    {"split", Fault::Kind::Split},        {"highbits", Fault::Kind::HighBits},
    {"noend", Fault::Kind::NoEnd},
};

constexpr std::pair<std::string_view, Step> kSteps[] = {
    {"wakeup", Step::WakeUp}, {"identify", Step::BootIdentify}, {"app", Step::AppIdentify},
    {"start", Step::Start},   {"program", Step::Program},       {"block", Step::Block},
};

// "a, b, c" of the names in a table, for the error texts.
template <typename Table>
std::string Names(const Table& table) {
  std::string out;
  for (const auto& [name, value] : table) out += (out.empty() ? "" : ", ") + std::string(name);
  return out;
}

// The number must fill the whole text, so "12x" fails, as does one too big for an int. A failed
// call may still have changed `out`: "-3" is stored before the sign check refuses it.
bool ParseNumber(std::string_view text, int& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size() && out >= 0;
}

// A fill byte: one character, or 0x followed by two hexadecimal digits.
bool ParseFill(std::string_view text, std::uint8_t& out) {
  // Tested first, so "0" means the character 0x30, not zero. A comma has to be written 0x2C, since
  // ParseFault splits at commas before this runs.
  if (text.size() == 1) {
    out = static_cast<std::uint8_t>(text[0]);
    return true;
  }
  if (text.size() != 4 || text.substr(0, 2) != "0x") return false;
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data() + 2, text.data() + 4, v, 16);
  if (ec != std::errc{} || end != text.data() + 4) return false;
  out = static_cast<std::uint8_t>(v);
  return true;
}

}  // namespace

// "split:block=3,pos=2,delay=50" gives kind Split, step Block, block 3, position 2 and delayMs 50.
// `error` is written only on failure.
std::optional<Fault> ParseFault(std::string_view text, std::string& error) {
  Fault f;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    error = "fault '" + std::string(text) + "': expected KIND:STEP[,OPTION...]";
    return std::nullopt;
  }
  const std::string_view kind = text.substr(0, colon);
  bool kindFound = false;
  for (const auto& [name, k] : kKinds) {
    if (name == kind) {
      f.kind = k;
      kindFound = true;
    }
  }
  if (!kindFound) {
    error = "fault '" + std::string(text) + "': unknown kind '" + std::string(kind) + "' (" +
            Names(kKinds) + ")";
    return std::nullopt;
  }

  std::string_view rest = text.substr(colon + 1);
  bool first = true;
  while (true) {
    // Without a comma or '=', npos makes substr take all that is left. A trailing comma leaves an
    // empty item, refused below as an unknown option.
    const auto comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const auto eq = item.find('=');
    const std::string_view key = item.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
    const bool hasValue = eq != std::string_view::npos;
    const auto bad = [&](const std::string& why) {
      error = "fault '" + std::string(text) + "': " + why;
      return std::nullopt;
    };

    if (first) {
      bool stepFound = false;
      for (const auto& [name, s] : kSteps) {
        if (name == key) {
          f.step = s;
          stepFound = true;
        }
      }
      if (!stepFound) {
        return bad("unknown step '" + std::string(key) + "' (" + Names(kSteps) + ")");
      }
      if (hasValue && (f.step != Step::Block || !ParseNumber(value, f.block))) {
        return bad("only the block step takes a number: block=N");
      }
    } else if (key == "makeup" && !hasValue) {
      f.makeUp = true;
    } else if (key == "fill" && hasValue) {
      if (!ParseFill(value, f.fill)) return bad("fill takes one character or 0xHH");
    } else {
      // "makeup=1" and a bare "fill" also land here and are reported as unknown. A repeated option
      // overwrites the earlier value.
      int* target = nullptr;
      if (key == "mcu") target = &f.mcu;
      if (key == "block") target = &f.block;
      if (key == "pos") target = &f.position;
      if (key == "count") target = &f.count;
      if (key == "delay") target = &f.delayMs;
      if (key == "times") target = &f.times;
      if (key == "skip") target = &f.skip;
      if (target == nullptr) return bad("unknown option '" + std::string(item) + "'");
      if (!hasValue || !ParseNumber(value, *target)) {
        return bad("option '" + std::string(key) + "' needs a number: " + std::string(key) + "=N");
      }
      if (key == "block" && f.step != Step::Block) return bad("block=N belongs to the block step");
    }
    first = false;
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }

  // Reply ignores BadChecksum at other steps, so such a fault would fire without effect.
  if ((f.kind == Fault::Kind::BadChecksum || f.kind == Fault::Kind::HighBits) &&
      f.step != Step::Block) {
    error = "fault '" + std::string(text) + "': badsum and highbits apply to the block step only";
    return std::nullopt;
  }
  if (f.mcu > 2) {
    error = "fault '" + std::string(text) + "': mcu is 0 (any), 1 or 2";
    return std::nullopt;
  }
  // With times at 0, FaultsAt would never let the fault fire. A negative value means no limit
  // there, but ParseNumber keeps it out of the text.
  if (f.count < 1 || f.times == 0) {
    error = "fault '" + std::string(text) + "': count and times are at least 1";
    return std::nullopt;
  }
  return f;
}

std::vector<std::string> FaultForms() {
  std::vector<std::string> forms;
  for (const auto& [kind, k] : kKinds) {
    for (const auto& [step, st] : kSteps) {
      // Some kinds apply to one step only.
      std::string form = std::string(kind) + ":" + std::string(step), error;
      if (ParseFault(form, error)) forms.push_back(form);
    }
  }
  return forms;
}

}  // namespace velkor::sim
