// velkor-loader-gui: the loader's window on Linux and macOS.
#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>

#include "UpdateWindow.hpp"
#include "velkor/PortDescriptor.hpp"
#include "velkor/StandardDescriptors.hpp"
#include "velkor/Version.hpp"

namespace {

// A chip with an arrow pointing into it: firmware going in.
QIcon LoaderIcon() {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(40, 60, 110));
  p.drawRoundedRect(QRectF(12, 28, 40, 30), 4, 4);
  p.setBrush(QColor(0, 200, 0));
  const QPointF arrow[] = {{32, 40}, {18, 22}, {26, 22}, {26, 4}, {38, 4}, {38, 22}, {46, 22}};
  p.drawPolygon(arrow, 7);
  return QIcon(pixmap);
}

}  // namespace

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
  QApplication::setWindowIcon(LoaderIcon());

  velkor::qt::UpdateWindow window;
  window.SetPortDescriptors(&velkor::posix::PortDescriptor);
  window.show();
  // Closing the window during a command takes effect once the command has
  // returned; then the last window is gone and the loop ends.
  return app.exec();
}
