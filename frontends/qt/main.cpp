// velkor-loader-gui: the loader's window on Linux and macOS.
#include <QApplication>

#include "UpdateWindow.hpp"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QString title = QString::fromUtf8(velkor::kApplicationTitle.data(),
                                          static_cast<qsizetype>(velkor::kApplicationTitle.size()));
  QApplication::setApplicationName(title);
  QApplication::setApplicationDisplayName(title);
  QApplication::setApplicationVersion(QStringLiteral("1.70.0.0"));

  velkor::qt::UpdateWindow window;
  window.show();
  // Closing the window during a command takes effect once the command has
  // returned; then the last window is gone and the loop ends.
  return app.exec();
}
