// The loader's one window in Qt Widgets: the shared layout and handler rules
// of velkor::Form mapped onto Qt controls; the rules stay in Form.
#pragma once

#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <utility>

#include "FolderKeysGate.hpp"
#include "velkor/Form.hpp"
#include "velkor/f_Update.hpp"

class QIcon;
class QLabel;
class QLineEdit;

namespace velkor::qt {

// "Desc|pattern|..." pairs of the layout turned into Qt's "Desc (pattern)".
QStringList QtNameFilters(std::string_view filter);

// The product's picture, as the desktop entry and VelkorLoader.exe show it.
QIcon ProductIcon();

// The top-level error handler: runs `handler`; an error that leaves it is
// shown in a box captioned with the application title, and the program goes on.
void RunGuarded(QWidget* parent, const std::function<void()>& handler);

class UpdateWindow : public QWidget, public FormView {
 public:
  explicit UpdateWindow(QWidget* parent = nullptr);
  ~UpdateWindow() override;

  TfUpdate& Loader() { return loader_; }
  // Where the platform can name the descriptor behind a port handle (-1:
  // none), reply waits sleep until the port or the window has something.
  void SetPortDescriptors(std::function<int(THandle)> descriptorOf) {
    descriptorOf_ = std::move(descriptorOf);
  }
  OperatorSurface& Surface() { return form_; }
  // The control's widget, for tests and screenshots.
  QWidget* Widget(Control c) const { return widgets_[static_cast<std::size_t>(c)]; }

  // FormView
  std::string Text(Control c) const override;
  void SetText(Control c, std::string_view text) override;
  bool Enabled(Control c) const override;
  void SetEnabled(Control c, bool on) override;
  bool Visible(Control c) const override;
  void SetVisible(Control c, bool on) override;
  bool Checked(Control c) const override;
  void SetChecked(Control c, bool on) override;
  Rect Bounds(Control c) const override;
  void SetStatusColour(StatusColour colour) override;
  std::optional<std::string> RunOpenDialog(const std::string& lastName) override;
  void ShowErrorBox(std::string_view text) override;
  void ProcessPendingEvents() override;
  bool HasFocus(Control c) const override;
  bool FocusOnAControl() const override;
  void SetFocus(Control c) override;
  std::uint32_t IdleLimitMs() const override;
  void IdleUntilInput(THandle port, std::int32_t queued, std::int32_t awaited,
                      std::uint32_t maxMs) override;

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateControls();
  void KeepLabelsClear();
  void ConnectHandlers();
  void DoubleClickAt(QPoint p);
  // Runs a command handler; a close asked for meanwhile takes effect after it.
  void RunCommand(void (TfUpdate::*command)());
  // Layout pixels (96 per inch) to the screen's, and back.
  int Scale(int px96) const;
  int Unscale(int px) const;

  Form form_{*this};
  TfUpdate loader_{form_};
  production::FolderKeysGate signatures_;
  std::array<QWidget*, kLayout.size()> widgets_{};
  QLabel* lbPrompt_ = nullptr;
  QLineEdit* ePGMFileName_ = nullptr;
  bool closePending_ = false;
  // The caption a close shows while the command that runs ends.
  std::string_view closingTitle_ = kClosesAfterUpdateTitle;
  // The screen's logical dots per inch, which the layout is scaled by.
  int dpi_ = 96;
  std::function<int(THandle)> descriptorOf_;
};

}  // namespace velkor::qt
