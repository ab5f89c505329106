/*
 * Follows a run through its events and turns them into progress, verbose text, a trace and JSON
 * Lines. OnEvent first feeds the report and updates the observer's own state, and only then writes
 * to the outputs that are set, because the verbose lines use the port name and rate stored a
 * moment before. Ports tried and skipped are remembered along the way, so that LastRefusal and
 * NoControllerDetail can explain afterwards why no controller was found.
 */
#include "RunObserver.hpp"

#include <algorithm>
#include <cerrno>
#include <type_traits>

#include "Ports.hpp"

namespace velkor::cli {

namespace {

// The cast gives %X the unsigned value it expects, so a negative input prints as its 32-bit
// pattern: -1 becomes 0xFFFFFFFF.
std::string Hex(std::int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
  return text;
}

// The path is added only when it says something new, so a port that is named by its path does not
// appear twice.
std::string Named(const std::string& name, const std::string& devicePath) {
  return devicePath.empty() || devicePath == name ? name : name + " (" + devicePath + ")";
}

// A scan that opened nothing names this many of the ports that refused.
constexpr std::size_t kRefusedShown = 3;

// A failed open that only says the COM number has no device behind it.
bool NoDevice(const events::PortTried& e) {
  return !e.opened && (e.osErrorCode == 0 || e.osErrorCode == ENOENT);
}

// "55 2e 0d" and "U.." for the bytes of a write or a read.
std::string HexBytes(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 3);
  // Unsigned, so a byte of 0x80 or more cannot become a negative index into the digits. Byte 0x2e
  // gives 2 from the high half and e from the low half.
  for (unsigned char b : bytes) {
    if (!hex.empty()) hex.push_back(' ');
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0x0F]);
  }
  return hex;
}

std::string PrintableBytes(const std::string& bytes) {
  std::string text;
  for (unsigned char b : bytes) text.push_back(b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.');
  return text;
}

}  // namespace

RunObserver::RunObserver(const ObserverOutputs& outputs, Result& report, Progress& progress)
    : out_(outputs), report_(report), progress_(progress) {
  // Read before any open: an open lowers the timer for the length of the
  // run, and the note is about the adapter as it is set up.
  if (out_.verbose == nullptr) return;
  for (const PortInfo& port : os::ListPorts()) {
    if (!port.latencyTimerMs) continue;
    // Only devices that have something to say are stored. VerboseLine asks afresh for a device it
    // does not find here.
    if (std::string note = LatencyNoteForDevice(port.devicePath); !note.empty()) {
      latencyNotes_[port.devicePath] = std::move(note);
    }
  }
}

// Looks at the latest attempt only: an earlier refusal is not reported once a later port has
// opened.
std::string RunObserver::LastRefusal() const {
  if (tried_.empty() || tried_.back().opened) return "";
  return Named(tried_.back().name, tried_.back().devicePath) + ": " + tried_.back().error;
}

void RunObserver::OnEvent(const Event& event) {
  report_.Absorb(event);
  std::visit(
      [this](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, events::PortTried>) {
          portName_ = e.name;
          // A port refused after its first open: the later word holds.
          if (!tried_.empty() && tried_.back().name == e.name) tried_.pop_back();
          tried_.push_back(
              {e.name, e.devicePath, e.opened, e.osErrorText, e.osErrorCode, NoDevice(e)});
        } else if constexpr (std::is_same_v<E, events::LineLost>) {
          // The device path of the last port tried, or its name where it has no path. The stored
          // port name serves when no attempt was recorded.
          lostDevice_ = tried_.empty()                     ? portName_
                        : tried_.back().devicePath.empty() ? tried_.back().name
                                                           : tried_.back().devicePath;
        } else if constexpr (std::is_same_v<E, events::PortSkipped>) {
          if (const PortInfo* port = Skipped(e.number)) {
            notUsb_.push_back(Named("COM" + std::to_string(e.number), port->devicePath));
          }
        } else if constexpr (std::is_same_v<E, events::RateTried>) {
          rate_ = e.rate;
        } else if constexpr (std::is_same_v<E, events::ProfileChosen>) {
          profile_ = e;
          profileKnown_ = true;
        } else if constexpr (std::is_same_v<E, events::TransferPlanned>) {
          // The cast comes before the multiplication, so the byte count is worked out in 64 bits.
          // Until a profile is known, the plan counts one MCU.
          progress_.Plan(static_cast<std::int64_t>(e.blocksPerMcu) * e.blockSize,
                         profileKnown_ ? profile_.mcuCount : 1);
        } else if constexpr (std::is_same_v<E, events::BlockAnswered>) {
          // Only a complete answer with a good checksum moves the progress on. The block size
          // comes from the family in the stored profile, so ProfileChosen has to arrive earlier;
          // an unknown family adds 0 bytes.
          if (e.complete && e.checksumOk) {
            const proto::FamilyRow* fs = proto::FindFamily(profile_.family);
            progress_.BlockDone(fs != nullptr ? fs->blockSize : 0);
          }
        } else if constexpr (std::is_same_v<E, events::McuFinished>) {
          // The summary comes at the first failure or after the last MCU. With two MCUs, a good
          // finish of MCU 1 prints nothing here, while a failed one ends the progress at once. The
          // count compared with is the one McuStarted stored.
          if (!e.ok || e.mcu == mcuCount_) progress_.Summary();
        } else if constexpr (std::is_same_v<E, events::McuStarted>) {
          mcuCount_ = e.mcuCount;
          mcu_ = e.mcu;
        } else if constexpr (std::is_same_v<E, events::Identified>) {
          identity_ = e;
          identified_ = true;
        }
      },
      event.data);
  if (out_.verbose != nullptr) VerboseLine(event);
  if (out_.trace != nullptr) TraceLine(event);
  if (out_.json != nullptr) {
    // The converter remembers the last MCU and percent, so it is given each event, also those that
    // it answers with null and that write nothing.
    const nlohmann::ordered_json j = json_(event);
    if (!j.is_null()) WriteJsonLine(out_.json, j);
  }
}

void RunObserver::Verbose(const std::string& text) {
  if (out_.verbose == nullptr) return;
  // Lets the progress display finish its line first, so that the text does not run on behind it.
  progress_.EndLine();
  std::fprintf(out_.verbose, "* %s\n", text.c_str());
  std::fflush(out_.verbose);
}

void RunObserver::VerboseLine(const Event& event) {
  std::visit(
      [this, &event](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, events::PortTried>) {
          // In a scan, numbers without a device are only counted, and the total is printed at the
          // end. For a port that was asked for by name, the same failure gets its own line.
          if (out_.scanning && NoDevice(e)) {
            ++passedOver_;
          } else if (e.opened) {
            Verbose(Named(e.name, e.devicePath) + ": opened");
            if (!e.note.empty()) Verbose(Named(e.name, e.devicePath) + ": " + e.note);
            // The note taken in the constructor wins, because by now the open has already lowered
            // the timer and a fresh reading would miss the original setting. The fresh reading is
            // for devices without a stored note, such as one plugged in since.
            const auto before = latencyNotes_.find(e.devicePath);
            if (const std::string note = before != latencyNotes_.end()
                                             ? before->second
                                             : LatencyNoteForDevice(e.devicePath);
                !note.empty()) {
              Verbose(note);
            }
          } else {
            Verbose(Named(e.name, e.devicePath) + ": cannot be opened" +
                    (e.osErrorText.empty() ? "" : ": " + e.osErrorText));
          }
        } else if constexpr (std::is_same_v<E, events::PortSkipped>) {
          // A skipped number that matches a listed port is a real port that is not USB and gets a
          // line; one without a match joins the count of numbers passed over.
          if (const PortInfo* port = Skipped(e.number)) {
            Verbose(Named("COM" + std::to_string(e.number), port->devicePath) +
                    ": skipped, not USB (" + KindText(port->kind) + ")");
          } else {
            ++passedOver_;
          }
        } else if constexpr (std::is_same_v<E, events::WakeUp>) {
          Verbose(portName_ + ": wake-up at " + std::to_string(e.rate) + " baud, attempt " +
                  std::to_string(e.attempt) + ": " + (e.answered ? "answered" : "no answer"));
        } else if constexpr (std::is_same_v<E, events::RateTried>) {
          Verbose(portName_ + ": trying " + std::to_string(e.rate) + " baud");
        } else if constexpr (std::is_same_v<E, events::EchoProbed>) {
          if (e.echoing) Verbose(portName_ + ": the line echoes every byte (RTS switched)");
        } else if constexpr (std::is_same_v<E, events::WaitEnded>) {
          // Only the wait for the application's identification is worth a line here; other waits
          // that time out show in the trace alone. The rate is the one the last RateTried stored.
          if (!e.met && e.what == proto::kAppIdentifyWait.name) {
            Verbose(portName_ + ": no answer at " + std::to_string(rate_) + " baud");
          }
        } else if constexpr (std::is_same_v<E, events::Identified>) {
          std::string text = "identified on " + e.portName + " at " + std::to_string(e.rate) +
                             " baud: " + (e.bootloader ? "bootloader" : "application");
          if (!e.bootloader) text += ", version digits " + e.versionDigits;
          text += e.controllerCode ? ", controller code " + std::to_string(*e.controllerCode)
                                   : ", controller code not readable";
          Verbose(text);
        } else if constexpr (std::is_same_v<E, events::ProfileChosen>) {
          Verbose("controller code " + std::to_string(e.controllerCode) + " (folded " +
                  std::to_string(e.foldedCode) + "): family " + std::to_string(e.family) + ", " +
                  std::to_string(e.mcuCount) + " MCU" + (e.mcuCount == 1 ? "" : "s") +
                  ", file of " + std::to_string(e.firmwareSize) + " bytes, programmed range " +
                  Hex(e.programStart) + " to " + Hex(e.programEnd) + ", code byte at " +
                  Hex(e.idOffset));
        } else if constexpr (std::is_same_v<E, events::TransferPlanned>) {
          Verbose("transfer: " + Hex(e.programStart) + " to " + Hex(e.transferEnd) + ", " +
                  std::to_string(e.blocksPerMcu) + " blocks of " + std::to_string(e.blockSize) +
                  " bytes per MCU");
        } else if constexpr (std::is_same_v<E, events::McuStarted>) {
          mcuStartUs_ = event.timeUs;
          Verbose("MCU " + std::to_string(e.mcu) + " of " + std::to_string(e.mcuCount) +
                  ": started");
        } else if constexpr (std::is_same_v<E, events::McuFinished>) {
          char seconds[32];
          // Event times are in microseconds: a start at 1000000 and an end at 13340000 print as
          // 12.34 s.
          std::snprintf(seconds, sizeof seconds, "%.2f s",
                        static_cast<double>(event.timeUs - mcuStartUs_) / 1e6);
          Verbose("MCU " + std::to_string(e.mcu) + ": " +
                  (e.ok ? "programmed in " : "failed after ") + seconds);
        } else if constexpr (std::is_same_v<E, events::Finished>) {
          // Both outcomes end a search for a controller, the point where the count is complete. It
          // is reset after printing, so a further scan starts from 0.
          if ((e.outcome == Outcome::ControllerFound || e.outcome == Outcome::NoController) &&
              passedOver_ > 0) {
            Verbose(std::to_string(passedOver_) + " COM numbers without a device passed over");
            passedOver_ = 0;
          }
        }
      },
      event.data);
}

void RunObserver::TraceLine(const Event& event) {
  const auto line = [this, &event](const std::string& text) {
    // The seconds since the previous line beside the time stamp: a gap
    // shows at a glance.
    char since[32];
    // The first line has no predecessor and shows +0.000000. After a line at 1250000, one at
    // 1500000 shows +0.250000. The reference time moves only when a line is written, so an event
    // without a trace line does not shorten the next gap.
    std::snprintf(since, sizeof since, "%+.6f",
                  static_cast<double>(event.timeUs - lastTraceUs_.value_or(event.timeUs)) / 1e6);
    lastTraceUs_ = event.timeUs;
    std::fprintf(out_.trace, "%12lld %10s %s\n", static_cast<long long>(event.timeUs), since,
                 text.c_str());
  };
  const auto quoted = [](std::string_view name) { return "\"" + std::string(name) + "\""; };
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, events::PortTried>) {
          line("port " + e.name + (e.devicePath.empty() ? "" : " " + e.devicePath) +
               (e.opened ? " opened"
                         : " failed" + (e.osErrorText.empty() ? "" : ": " + e.osErrorText)));
        } else if constexpr (std::is_same_v<E, events::PortOpened>) {
          line("open " + e.name + " " + std::to_string(e.rate) + (e.ok ? " ok" : " failed"));
        } else if constexpr (std::is_same_v<E, events::PortClosed>) {
          line("close");
        } else if constexpr (std::is_same_v<E, events::LineLost>) {
          line("lost");
        } else if constexpr (std::is_same_v<E, events::BytesWritten> ||
                             std::is_same_v<E, events::BytesRead>) {
          // Direction, rate, byte count, hex and text: the bytes 55 2e 0d written at 9600 give "tx
          // 9600 3 55 2e 0d |U..|".
          line((std::is_same_v<E, events::BytesWritten> ? "tx " : "rx ") + std::to_string(e.rate) +
               " " + std::to_string(e.bytes.size()) + " " + HexBytes(e.bytes) + " |" +
               PrintableBytes(e.bytes) + "|");
        } else if constexpr (std::is_same_v<E, events::RtsChanged>) {
          line(std::string("rts ") + (e.raised ? "on" : "off"));
        } else if constexpr (std::is_same_v<E, events::InputPurged>) {
          line("purge in");
        } else if constexpr (std::is_same_v<E, events::Paused>) {
          line("pause " + quoted(e.what) + " " + std::to_string(e.ms) + " ms");
        } else if constexpr (std::is_same_v<E, events::WaitStarted>) {
          char seconds[32];
          std::snprintf(seconds, sizeof seconds, "%.3f s", static_cast<double>(e.seconds));
          line("wait " + quoted(e.what) + " " + std::to_string(e.expected) + " bytes " + seconds);
        } else if constexpr (std::is_same_v<E, events::WaitEnded>) {
          line("waited " + quoted(e.what) + (e.met ? " met " : " timed-out ") +
               std::to_string(e.queued) + " queued");
        } else if constexpr (std::is_same_v<E, events::Finished>) {
          line("end " + std::string(Describe(e.outcome).name));
        }
      },
      event.data);
  // Flushed after each event, so the trace is complete up to the last one if the program stops
  // abruptly.
  std::fflush(out_.trace);
}

// Lists the ports at the first call and keeps that list, so a scan does not query the system for
// each number. The result points into the stored list and is null when no port has the number.
// That the list exists also tells NoControllerDetail that a port was skipped.
const PortInfo* RunObserver::Skipped(std::int64_t number) {
  if (!ports_) ports_ = os::ListPorts();
  const auto at = std::find_if(ports_->begin(), ports_->end(),
                               [number](const PortInfo& p) { return p.comNumber == number; });
  return at == ports_->end() ? nullptr : &*at;
}

// Builds the explanation from the ports tried. For a named port, a failed open comes before a
// missing answer. For a scan, the cases are checked in this order: nothing tried because ports
// were skipped, nothing opened, and opened but silent.
std::string RunObserver::NoControllerDetail() const {
  std::vector<std::string> opened;
  std::vector<std::string> refused;  // ports with a device that did not open
  std::string lastFailure;
  for (const Tried& t : tried_) {
    if (t.opened) {
      opened.push_back(Named(t.name, t.devicePath));
      continue;
    }
    const std::string hint = OpenFailureHint(t.devicePath, t.code);
    const std::string failure = Named(t.name, t.devicePath) + ": " +
                                (t.error.empty() ? std::string("cannot be opened") : t.error) +
                                (hint.empty() ? "" : "; " + hint);
    if (!out_.scanning) {
      lastFailure = failure;
    } else if (!t.noDevice) {
      refused.push_back(failure);
    }
  }
  if (!out_.scanning) {
    if (!lastFailure.empty()) return lastFailure;
    if (opened.empty()) return "no port was tried";
    std::string rates;
    for (std::size_t i = 0; i < proto::kProbeRates.size(); ++i) {
      // Joins the rates as a sentence would: three of them read "a, b or c". The list is the one
      // probed, so the text follows when a rate is added.
      rates += (i == 0                               ? ""
                : i + 1 == proto::kProbeRates.size() ? " or "
                                                     : ", ") +
               std::to_string(proto::kProbeRates[i]);
    }
    return opened.back() + ": no answer at " + rates + " baud";
  }
  // No port was tried, yet the port list was fetched, which Skipped does: the scan met only
  // numbers that it skipped.
  if (tried_.empty() && ports_) {
    std::string list;
    for (const auto& name : notUsb_) list += (list.empty() ? "" : ", ") + name;
    return "no USB serial port found; " + std::to_string(notUsb_.size()) +
           (notUsb_.size() == 1 ? " port" : " ports") + " skipped as not USB" +
           (list.empty() ? "" : ": " + list);
  }
  if (opened.empty()) {
    std::string line = "no port from COM1 to COM255 could be opened";
    // Names the first three refusals and counts the others: with five refused ports, three are
    // named and "and 2 more" follows.
    for (std::size_t i = 0; i < refused.size() && i < kRefusedShown; ++i) {
      line += "; " + refused[i];
    }
    if (refused.size() > kRefusedShown) {
      line += "; and " + std::to_string(refused.size() - kRefusedShown) + " more (-v names them)";
    }
    return line;
  }
  std::string list;
  // Once any port has opened, the refused ones are no longer named; the closing words in brackets
  // cover them.
  for (const auto& name : opened) list += (list.empty() ? "" : ", ") + name;
  return "no answer on " + list + " (the other COM numbers have no device or cannot be opened)";
}

}  // namespace velkor::cli
