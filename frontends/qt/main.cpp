// velkor-loader-gui: the loader's window on Linux and macOS.
#include <QApplication>
#include <QIcon>

#include "UpdateWindow.hpp"
#include "velkor/PortDescriptor.hpp"
#include "velkor/StandardDescriptors.hpp"
#include "velkor/Version.hpp"

int main(int argc, char** argv) {
  if (!velkor::posix::KeepStandardDescriptorsOpen()) return 1;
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
