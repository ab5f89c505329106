#include "LoaderCompletion.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "Completion.hpp"
#include "Ports.hpp"
#include "Printable.hpp"

namespace velkor::cli {
namespace {

// A serial number that a shell word holds as it stands; another is named
// by its COM number or device.
bool PlainWord(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

int PrintPortWords(std::FILE* out) {
  const std::vector<PortInfo> ports = os::ListPorts();
  // Both halves of a dual adapter carry one serial number: serial: names
  // neither of them.
  std::map<std::string, int> serials;
  for (const PortInfo& port : ports) ++serials[port.serial];
  for (const PortInfo& port : ports) {
    const std::string name =
        port.comNumber > 0 ? "COM" + std::to_string(port.comNumber) : port.devicePath;
    std::string what = KindText(port.kind);
    const std::string product = port.product.empty() ? port.description : port.product;
    if (!product.empty()) what += " " + product;
    const std::string line = name + "\t" + Printable(what + " " + port.devicePath) + "\n";
    std::fputs(line.c_str(), out);
    if (PlainWord(port.serial) && serials[port.serial] == 1) {
      std::fputs(("serial:" + port.serial + "\t" + Printable(name + " " + what) + "\n").c_str(),
                 out);
    }
  }
  return std::fflush(out) == 0 ? 0 : 1;
}

}  // namespace

std::optional<int> PrintCompletion(const CLI::App& app, int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--completion-ports") return PrintPortWords(stdout);
  ValueHint today;
  today.today = true;
  return PrintCompletionScript(app, argc, argv,
                               {{"--code", ControllerCodeHint()}, {"--since", today}});
}

}  // namespace velkor::cli
