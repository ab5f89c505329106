// A motor controller on the far end of the serial line: the bootloaders of
// its one or two microcontrollers and its application firmware, speaking the
// real wire protocol. Pure logic on a caller-supplied clock, so it serves the
// in-process simulated line (virtual time) and velkor-sim (real time).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::sim {

// Where in the conversation a fault applies.
enum class Step {
  WakeUp,        // "U" characters
  BootIdentify,  // "I1."
  AppIdentify,   // ":e1" CR
  Start,         // ":Q" n guard CR
  Program,       // "P" n "."
  Block,         // data block messages
};

struct Fault {
  enum class Kind {
    Silent,       // no reply at this step
    NulInReply,   // `count` NUL bytes inserted at `position` of the reply;
                  // with makeUp, the bytes pushed off the end follow after
                  // `delayMs`, otherwise they are lost
    BadChecksum,  // the reply carries checksum + 1
    Flood,        // `count` extra bytes (`fill`) after the reply
    Split,        // the reply's bytes from `position` on follow after delayMs
    HighBits,     // the block reply's checksum characters carry the upper
                  // four bits of `fill` instead of 0x3_
    NoEnd,        // the reply's last byte, its terminator, arrives as `fill`
  };
  Kind kind = Kind::Silent;
  Step step = Step::Block;
  int mcu = 0;    // 0: any MCU
  int block = 0;  // 1-based block of that MCU for Step::Block; 0: every one
  int position = 0;
  int count = 1;
  bool makeUp = false;
  int delayMs = 50;
  std::uint8_t fill = 'U';
  int times = -1;  // how many times it fires; -1: always
  int skip = 0;    // occurrences of the step passed over before it fires
};

// Parses one fault in the text form that velkor-sim --fault takes, e.g.
// "silent:program", "nul:block=3,pos=0,makeup", "badsum:block=5",
// "flood:wakeup,count=300", "split:identify,pos=1,delay=40".
// Returns nothing and sets `error` on bad text.
std::optional<Fault> ParseFault(std::string_view text, std::string& error);
// Every KIND:STEP that ParseFault takes, without options or a block number,
// for velkor-sim's completion.
std::vector<std::string> FaultForms();

// A reply in parts: the first goes out after the turnaround, each later one
// `delayUs` after the part before it has gone.
struct ReplyPart {
  std::string bytes;
  std::int64_t delayUs = 0;
};

// Sees every reply, after the faults, just before it is sent, and may change
// it freely: `message` is the host message answered ("I1.", "block" ...),
// `parts` empty where the controller says nothing. Lets a test script the
// line byte by byte while the model keeps the conversation going.
using ReplyScript = std::function<void(const std::string& message, std::vector<ReplyPart>& parts)>;

struct ModelConfig {
  int controllerCode = 2;    // the code the controller reports (0..255)
  bool application = false;  // the application answers instead of the bootloader
  // Bytes 1 to 6 of the application identify reply (major, minor, code);
  // empty: built from major, minor and controllerCode in upper-case hex.
  std::string appReplyChars;
  int major = 2;
  int minor = 15;
  // Rates it answers at; bytes at other rates arrive as garbage.
  std::vector<std::uint32_t> rates{115200, 38400, 9600};
  bool garbageAtOtherRates = false;  // false: silence at other rates
  bool echo = false;                 // the link returns every byte sent
  bool answerWakeUp = true;          // bootloader answers "U" with "."
  std::uint8_t startReply = '+';     // '=' asks for the auto-baud wake-up
  bool wirePaced = false;            // bytes take their wire time each way
  int replyDelayUs = 300;            // turnaround before a reply starts
  std::vector<Fault> faults;
  ReplyScript script;  // none: the replies go as the model and faults made them
};

// What the controller itself knows of its layout, from its code: kept apart
// from the loader's own table so that tests cross-check the two.
struct ModelProfile {
  int mcuCount;
  int family;
  int blockSize;
  int firmwareSize;
  int programStart;
  int programEnd;
  int idOffset;
};
std::optional<ModelProfile> LookUpProfile(int controllerCode);
// The code byte that a firmware file for this controller carries: the
// controller's own code, or its group's representative where only that one
// is accepted (3 and 26 take 2, 33 to 47 take 32, 166 to 180 take 165).
// Nothing for a code without a profile.
std::optional<std::uint8_t> FileCodeFor(int controllerCode);
// Whether a file whose code byte is `fileCode` is meant for this controller.
bool FileCodeFits(int controllerCode, int fileCode);

class ControllerModel {
 public:
  explicit ControllerModel(ModelConfig config);
  ~ControllerModel();
  ControllerModel(ControllerModel&&) noexcept;
  ControllerModel& operator=(ControllerModel&&) noexcept;

  // Host to controller: bytes that left the host at `nowUs` at `baud`.
  void Receive(const std::uint8_t* data, std::size_t n, std::uint32_t baud, std::int64_t nowUs);
  // Controller to host: appends every byte due at or before nowUs.
  void Collect(std::int64_t nowUs, std::vector<std::uint8_t>& out);
  // When the next byte towards the host is due, if any is pending.
  std::optional<std::int64_t> NextDueUs() const;
  // Drops every pending byte towards the host (the host purged, or the
  // line was closed).
  void DropPending();

  const ModelConfig& Config() const;
  bool InBootloader() const;

  // What a transfer left, per MCU (1 or 2): the image as programmed,
  // FirmwareSize bytes of 0xFF with every received block in place.
  const std::vector<std::uint8_t>& Image(int mcu) const;
  int BlocksReceived(int mcu) const;
  bool Completed(int mcu) const;  // end request "X" after its blocks
  bool Aborted(int mcu) const;    // abort request "Q"
  // Every complete host message in order: "U", std::string(1, '\0'), ".",
  // "I1.", ":e1\r", ":Q1A5C3\r", "P1.", "block", "X", "Q" ...
  const std::vector<std::string>& Messages() const;
  // Forgets the messages so far, for a long-running controller.
  void ClearMessages();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A sample firmware file for a controller code: the profile's size, the
// FileCodeFor byte at its offset, a realistic image with an erased (0xFF) tail. Empty
// for a code without a profile.
std::vector<std::uint8_t> MakeSampleImage(int controllerCode, std::uint32_t seed = 1);

// What a controller must hold after a successful transfer of `file` (the
// erased tail trimmed and the last block padded, family 1's substitution
// applied), computed independently of the loader.
std::vector<std::uint8_t> ExpectedImage(const std::vector<std::uint8_t>& file, int controllerCode);

}  // namespace velkor::sim
