// Answers the modal dialogs a handler opens, from a timer that runs inside
// their event loops: message boxes are recorded and dismissed, file dialogs
// are handed to the test's script, which must close them.
#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QTimer>
#include <deque>
#include <functional>
#include <vector>

namespace velkor::qt::testing {

struct SeenBox {
  QString title;
  QString text;
  QMessageBox::Icon icon;
};

class ModalWatcher {
 public:
  using DialogScript = std::function<void(QFileDialog&)>;

  // Its timer also wakes a reply wait in the window: a test of how soon a
  // wait reacts to the line alone keeps it rare.
  explicit ModalWatcher(int intervalMs = 5) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start(intervalMs);
  }

  // One script per file dialog, in the order the dialogs open.
  void OnFileDialog(DialogScript script) { scripts_.push_back(std::move(script)); }

  std::vector<SeenBox> boxes;
  int unscriptedDialogs = 0;

 private:
  void Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr) return;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      boxes.push_back({box->windowTitle(), box->text(), box->icon()});
      box->done(QMessageBox::Ok);
    } else if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
      if (scripts_.empty()) {
        ++unscriptedDialogs;
        dialog->reject();
        return;
      }
      DialogScript script = std::move(scripts_.front());
      scripts_.pop_front();
      script(*dialog);
    }
  }

  QTimer timer_;
  std::deque<DialogScript> scripts_;
};

}  // namespace velkor::qt::testing
