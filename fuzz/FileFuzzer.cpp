// Fuzz target: firmware file contents against the file checks, the profile
// and code checks and the transfer, with a controller that answers
// faithfully. What must happen is known from the controller's own tables,
// so each input is checked against the exact outcome and the image the
// controller ends with.
//
// Input: the controller code, a layout byte, then the file. The layout byte
// picks the size (the profile's, one less, one more, or the input as it
// stands) and whether the code byte at the profile's offset is the one its
// files carry or the input's own.
#include <algorithm>
#include <array>

#include "Checks.hpp"
#include "Input.hpp"
#include "velkor/ControllerModel.hpp"
#include "velkor/Errors.hpp"
#include "velkor/FirmwareFile.hpp"
#include "velkor/SimLine.hpp"

namespace {

using namespace velkor;

std::vector<std::uint8_t> Layout(fuzz::Input& in, int code) {
  const auto layout = in.Byte();
  const auto profile = sim::LookUpProfile(code);
  if (!profile || (layout & 3) == 3) return in.Rest();
  const int size = profile->firmwareSize + std::array{0, -1, 1}[layout & 3];
  std::vector<std::uint8_t> file(static_cast<std::size_t>(size), 0xFF);
  if (layout & 4 && profile->idOffset < size) {
    file[static_cast<std::size_t>(profile->idOffset)] = *sim::FileCodeFor(code);
  }
  // The image from the start of the programmed range; its code byte may
  // then be overwritten by the input's own where it lies inside the range.
  const auto image = in.Rest();
  const auto at = static_cast<std::size_t>(profile->programStart);
  std::copy_n(image.begin(), std::min(image.size(), file.size() - at), file.begin() + at);
  return file;
}

// The file class on its own: the size, a whole read, and a read past the end.
void ExpectFileReads(const fuzz::WatchedFile& file) {
  TFirmwareFile f;
  fuzz::Expect(f.Open(file.Path().string()), "a writable plain file does not open");
  const auto size = static_cast<std::int32_t>(file.Bytes().size());
  fuzz::Expect(f.Size() == size, "the size is not the file's");
  std::vector<std::uint8_t> buffer(file.Bytes().size() + 1);
  f.ReadAll(buffer.data(), size);
  fuzz::Expect(std::equal(file.Bytes().begin(), file.Bytes().end(), buffer.begin()),
               "the read is not the file");
  bool refused = false;
  try {
    f.ReadAll(buffer.data(), size + 1);
  } catch (const FileError&) {
    refused = true;
  }
  fuzz::Expect(refused, "a read past the end delivered");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const fuzz::FreshLine line;
  sim::ModelConfig config;
  config.controllerCode = in.Byte();
  static fuzz::WatchedFile file(fuzz::ScratchFolder() / "file.vkr", {});
  file.Rewrite(Layout(in, config.controllerCode));
  ExpectFileReads(file);

  sim::ControllerModel model(config);
  sim::AttachController(1, model);
  fuzz::Loader l;
  l.surface.fileName = file.Path().string();
  l.surface.autoDetect = false;
  l.surface.portText = "COM1";
  const bool raised = fuzz::Run(l, fuzz::Command::Update);
  fuzz::ExpectEnded(l, raised);
  file.ExpectUnchanged();

  // The one outcome this file must have, from the controller's own tables,
  // and after an update the image each MCU must hold.
  const int code = config.controllerCode;
  const auto p = sim::LookUpProfile(code);
  const auto& bytes = file.Bytes();
  Outcome expected = Outcome::Updated;
  if (!p) {
    expected = Outcome::NotSupported;
  } else if (bytes.size() != static_cast<std::size_t>(p->firmwareSize)) {
    expected = Outcome::NotValidFile;
  } else if (!sim::FileCodeFits(code, bytes[static_cast<std::size_t>(p->idOffset)])) {
    expected = Outcome::WrongFile;
  }
  fuzz::Expect(l.loader.LastOutcome() == expected,
               std::string("outcome ") + std::string(Describe(l.loader.LastOutcome()).name) +
                   ", expected " + std::string(Describe(expected).name));
  if (expected == Outcome::Updated) {
    const auto image = sim::ExpectedImage(bytes, code);
    for (int mcu = 1; mcu <= p->mcuCount; ++mcu) {
      fuzz::Expect(model.Completed(mcu) && model.Image(mcu) == image,
                   "an MCU does not hold the image");
    }
  }
  return 0;
}
