// Saves a picture of the window at its start state for the README:
//   QT_QPA_PLATFORM=offscreen velkor_qt_window_shot docs/window-qt.png
#include <QApplication>
#include <QPixmap>
#include <cstdio>

#include "UpdateWindow.hpp"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
    return 2;
  }
  velkor::qt::UpdateWindow window;
  window.show();
  QApplication::processEvents();
  if (!window.grab().save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
