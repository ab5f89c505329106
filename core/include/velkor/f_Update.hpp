// The loader: all state of a loader run and every protocol step, as the
// window object carries them. Portable: it reaches the operator only through
// an OperatorSurface and the OS only through the platform seam.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "velkor/ComPort.hpp"
#include "velkor/Events.hpp"
#include "velkor/OperatorSurface.hpp"
#include "velkor/Outcome.hpp"
#include "velkor/Protocol.hpp"

namespace velkor {

// The profile values chosen from the controller code; process-wide.
struct TDeviceProfile {
  std::uint8_t Family = 0;
  bool AutoBaudOnEquals = false;
  std::int32_t FirmwareSize = 0;
  std::int32_t ProgramEnd = 0;
  std::int32_t ProgramStart = 0;
  std::int32_t IdOffset = 0;
};

extern TDeviceProfile DeviceProfile;

inline constexpr std::size_t kDataBufferSize = 262145;
inline constexpr std::size_t kResponseSize = 128;

// Texts the operator sees; Describe(Outcome) attaches them to the outcomes.
namespace msg {
inline constexpr std::string_view Connecting = "Trying to connect to a motor controller ...";
inline constexpr std::string_view NoController = "Can not connect to a motor controller.";
inline constexpr std::string_view BootloaderVersion =
    "Version information is not available, but MC is ready for updating.";
inline constexpr std::string_view FileOpenError = "File open error.";
inline constexpr std::string_view NotValidFile = "Not a valid Velkor file.";
inline constexpr std::string_view WrongFile = "The firmware file is not for this motor controller.";
inline constexpr std::string_view NotSigned = "The firmware file is not signed by a trusted key.";
inline constexpr std::string_view NotUpgradeable = "This motor controller is not user-upgradeable.";
inline constexpr std::string_view NotSupported =
    "The motor controller is not supported by this version of firmware loader.";
inline constexpr std::string_view UpdateFailed =
    "Firmware update failed. Cycle power to motor controller and try again!";
inline constexpr std::string_view UpdateComplete = "Update Complete. Turn off power.";
inline constexpr std::string_view ChecksumError = "Checksum error.";
inline constexpr std::string_view ReadBeyondEnd = "Read beyond end of file";
}  // namespace msg

// Looks at the whole firmware file, read once for the update, before
// anything is sent to a controller: what it admits is what is sent.
class ImageGate {
 public:
  virtual ~ImageGate() = default;
  // False refuses the file (Outcome::NotSigned). `path` is the name the
  // file was opened by. May throw to end the command.
  virtual bool Admit(const std::string& path, std::span<const std::uint8_t> file) = 0;
};

class TfUpdate {
 public:
  explicit TfUpdate(OperatorSurface& surface, TCOMPort& port = SerialPort,
                    TDeviceProfile& profile = DeviceProfile);
  TfUpdate(const TfUpdate&) = delete;
  TfUpdate& operator=(const TfUpdate&) = delete;

  // Loader fields.
  std::vector<std::uint8_t> DataBuffer;  // kDataBufferSize bytes
  std::string CmdStr;                    // bytes, may hold NUL
  std::array<std::uint8_t, kResponseSize> Response{};
  bool MCInBootloaderStatus = false;
  bool SimpleBusMode = false;
  std::uint8_t MCUCount = 0;

  // Command exchange.
  void SendCmd(const std::string& ACmdStr);
  bool WaitResponse(std::int32_t InQueCount, float TimeOutInSecs);

  // Discovery.
  bool Try_Auto_Baud();
  bool LinkToMC();

  // Device profiles.
  static int NormalizeControllerCode(int code);
  bool SelectDeviceProfile(int foldedCode);
  static int NormalizeFileCode(int code);

  // Firmware transfer.
  bool WriteBufferedData();

  // The window's commands and the control enabling they use.
  void btVersionClick();
  void btPGMLoadClick();
  void DisableAllComponent();
  void EnableAllComponent();

  // True while Update or MC Version runs; a nested start is ignored.
  bool CommandRunning() const { return commandRunning_; }

  // How the last Update, MC Version or discovery ended. An error that leaves
  // a command for the top-level handler has set it before it leaves.
  Outcome LastOutcome() const { return lastOutcome_; }
  // Receives every event of the commands and of the port; null for none.
  void SetObserver(LoaderObserver* observer);
  // With a gate, Update reads the whole file as soon as it is open and
  // refuses a file larger than any image (Outcome::NotValidFile) or one the
  // gate does not admit, before discovery; null for none.
  void SetImageGate(ImageGate* gate) { gate_ = gate; }
  // The scan of COM1 to COM255 tries only the numbers this accepts (all when
  // empty); a port the operator names is always tried.
  std::function<bool(std::int64_t)> ScanFilter;

  OperatorSurface& Surface() { return surface_; }
  TCOMPort& Port() { return port_; }
  TDeviceProfile& Profile() { return profile_; }

 private:
  // Reads `count` bytes; Response keeps the first kResponseSize of them and
  // the rest is read and dropped. Returns the count read, the last byte read
  // in `last`.
  std::int32_t ReadKeepingHead(std::int32_t count, std::uint8_t& last);
  // Every queued byte, as ReadKeepingHead.
  std::int32_t ReadAllQueued(std::uint8_t& last) {
    return ReadKeepingHead(port_.InQueCount(), last);
  }
  // The port operations of the commands, each reported to the observer.
  bool OpenPort();
  void ClosePort();
  void PurgeInput();
  std::uint32_t ReadPort(void* buf, std::int32_t count);
  void SetRts(bool raise);
  // WaitResponse under the wait's name. A stop ends it with Cancelled after
  // at least one look at the queue; with `afterStopUs`, only once a reply
  // has had that long to come (a reply that comes meanwhile is taken).
  bool AwaitReply(const proto::ReplyWait& wait, std::int32_t InQueCount,
                  std::int64_t afterStopUs = 0);
  // A request composed in CmdStr and sent.
  void Send(std::string_view request);
  void ReportPortTried(bool opened, const OsError& why);
  // Closes the open port when another program holds it, and reports it as
  // an open that failed; true then.
  bool RefuseHeldPort();
  bool ProbeEcho();
  bool ProbeRate();
  void ReportIdentified();
  // False with the cause in lastOutcome_.
  bool TransferMcu(const proto::FamilyRow& fs, int n, std::int32_t transferEnd);
  bool ReceiveBlockReply(const proto::FamilyRow& fs, std::int32_t offset, int n,
                         std::uint32_t checksum, bool& mismatch);
  void SendAbort();
  void ShowProgress(std::int32_t offset, std::int32_t transferEnd, int n);
  void CheckCancel();
  // A pause that a stop ends within 50 ms (with Cancelled): Pause, or
  // BeginPause, work of its own, then SleepTo the end it gave, so that the
  // work takes nothing from the pause.
  void Pause(const proto::Pause& pause);
  std::int64_t BeginPause(const proto::Pause& pause);
  void SleepTo(std::int64_t endUs);
  // A pause that nothing cuts short, for the cleanups.
  void PauseToEnd(const proto::Pause& pause);
  void Finish(Outcome outcome);
  template <typename E>
  void Notify(E&& payload) {
    if (observer_ != nullptr) Emit(Event{0, std::forward<E>(payload)});
  }
  void Emit(Event event);
  // Runs a command body, turning the errors that leave it into outcomes.
  template <typename Body>
  void RunCommand(Body&& body);

  OperatorSurface& surface_;
  TCOMPort& port_;
  TDeviceProfile& profile_;
  LoaderObserver* observer_ = nullptr;
  ImageGate* gate_ = nullptr;
  std::string portName_;  // "COM7" or the device path being used
  Outcome lastOutcome_ = Outcome::None;
  bool commandRunning_ = false;
  bool programming_ = false;      // an MCU answered its program request
  bool transferStarted_ = false;  // a program request went out
  // When the reply to the last write should be complete: that write's end,
  // the controller's turnaround as the last replies showed it, and the
  // reply's own wire time. Lets the platform be awake when it comes.
  std::int64_t ReplyDueUs(std::int32_t replyBytes) const;
  void NoteTurnaround(std::int64_t completeUs, std::int32_t replyBytes);
  std::int64_t lastWriteEndUs_ = 0;  // 0: nothing written since the last wait
  std::array<std::int64_t, 8> turnaroundsUs_{};
  std::size_t turnaroundsSeen_ = 0;
};

// The guard value of every start request.
inline constexpr std::string_view kStartGuard = proto::kStartGuard;

}  // namespace velkor
