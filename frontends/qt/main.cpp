// velkor-loader-gui: the loader's window on Linux and macOS.
#include <QApplication>
#include <QIcon>
#include <cstdio>
#include <string>
#include <string_view>

#include "UpdateWindow.hpp"
#include "velkor/PortDescriptor.hpp"
#include "velkor/StandardDescriptors.hpp"
#include "velkor/Version.hpp"

namespace {

constexpr const char* kHelp =
    "usage: velkor-loader-gui [--help | --version] [Qt's options]\n"
    "\n"
    "Opens the Velkor Loader window: name a firmware file (.VKR), leave \"Auto-detect\n"
    "COM Port\" ticked to try COM1 to COM255 or name the port, then press Update or\n"
    "MC Version. Ports are named as velkor-loader names them (velkor-loader ports).\n"
    "\n"
    "  -h, --help  this text\n"
    "  --version   the program's version\n"
    "\n"
    "Qt's standard options (-platform NAME, -display DISPLAY ...) are taken as well.\n"
    "Exit status: 0 when the window is closed.\n";

}  // namespace

int main(int argc, char** argv) {
  if (!velkor::posix::KeepStandardDescriptorsOpen()) return 1;
  // Answered before Qt starts: without a display it would abort first.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version") {
      std::printf("velkor-loader-gui %s\n", std::string(velkor::kToolVersion).c_str());
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
  }
  QApplication app(argc, argv);
  const QString title = QString::fromUtf8(velkor::kApplicationTitle.data(),
                                          static_cast<qsizetype>(velkor::kApplicationTitle.size()));
  // The display name follows the application name. Set on its own, Qt on X11
  // would append it to every caption ("Error — Velkor Loader").
  QApplication::setApplicationName(title);
  QApplication::setApplicationVersion(
      QString::fromUtf8(velkor::kWindowFileVersion.data(),
                        static_cast<qsizetype>(velkor::kWindowFileVersion.size())));
  QApplication::setWindowIcon(velkor::qt::ProductIcon());

  velkor::qt::UpdateWindow window;
  window.SetPortDescriptors(&velkor::posix::PortDescriptor);
  window.show();
  // Closing the window during a command takes effect once the command has
  // returned; then the last window is gone and the loop ends.
  return app.exec();
}
