#include "UpdateWindow.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <vector>

// The icons live in this static library; a program that links it keeps
// them only when something names them.
static void InitIcons() { Q_INIT_RESOURCE(icons); }

namespace velkor::qt {
namespace {

QString Q(std::string_view utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string Utf8(const QString& text) { return text.toUtf8().toStdString(); }

// The layout's face when installed; otherwise the system sans-serif, kept at
// the layout's pixel heights.
QString FontFamily() {
  const QString face = Q(kFontFace);
  if (QFontDatabase::families().contains(face)) return face;
  return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
}

const QColor kRed(255, 0, 0);
const QColor kLime(0, 255, 0);
// Between a label moved clear of its neighbour and that neighbour.
constexpr int kLabelGap = 4;

// Rounded to the nearest, halves away from zero, as the Win32 window's MulDiv.
int MulDivRound(int v, int num, int den) {
  return static_cast<int>(std::lround(static_cast<double>(v) * num / den));
}

// Where Qt scales the window itself, it reports 96 here.
int LogicalDpi() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen == nullptr ? 96 : std::max(1, qRound(screen->logicalDotsPerInch()));
}

}  // namespace

QStringList QtNameFilters(std::string_view filter) {
  const QStringList parts = Q(filter).split(QLatin1Char('|'));
  QStringList filters;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString patterns = parts[i + 1];
    patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
    filters << parts[i] + QStringLiteral(" (") + patterns + QLatin1Char(')');
  }
  return filters;
}

QIcon ProductIcon() {
  InitIcons();
  QIcon icon;
  for (int size : {16, 32, 48}) {
    icon.addFile(QStringLiteral(":/velkor/icons/velkor-loader-gui-%1.png").arg(size),
                 QSize(size, size));
  }
  return icon;
}

void RunGuarded(QWidget* parent, const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {  // LoaderError and every other error
    QMessageBox::critical(parent, Q(kApplicationTitle), QString::fromUtf8(e.what()));
  }
}

UpdateWindow::UpdateWindow(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint) {
  loader_.SetImageGate(&signatures_);
  setWindowTitle(Q(kApplicationTitle));
  setWindowIcon(ProductIcon());
  dpi_ = LogicalDpi();
  setFixedSize(Scale(kClientWidth), Scale(kClientHeight));
  QPalette pal = palette();
  pal.setColor(QPalette::Window, pal.color(QPalette::Button));
  setPalette(pal);
  setAutoFillBackground(true);

  CreateControls();
  ConnectHandlers();

  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
}

UpdateWindow::~UpdateWindow() = default;

void UpdateWindow::CreateControls() {
  const QString family = FontFamily();
  QFont windowFont(family);
  windowFont.setPixelSize(Scale(kFontHeightPx));
  setFont(windowFont);

  for (const ControlLayout& c : kLayout) {
    QWidget* w = nullptr;
    switch (c.kind) {
      case ControlKind::Label: {
        auto* label = new QLabel(Q(c.text), this);
        label->setTextFormat(Qt::PlainText);
        // A label takes no input: its double-clicks belong to the window,
        // which tests the label's bounds itself.
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        if (c.centred) label->setAlignment(Qt::AlignCenter);
        w = label;
        break;
      }
      case ControlKind::Edit:
        w = new QLineEdit(Q(c.text), this);
        break;
      case ControlKind::Button:
        w = new QPushButton(Q(c.text), this);
        break;
      case ControlKind::CheckBox: {
        auto* box = new QCheckBox(Q(c.text), this);
        box->setChecked(c.checked);
        w = box;
        break;
      }
      case ControlKind::ComboBox: {
        auto* combo = new QComboBox(this);
        combo->setEditable(true);
        combo->setInsertPolicy(QComboBox::NoInsert);  // the list stays as it is
        for (const std::string& port : PortList()) combo->addItem(Q(port));
        combo->setEditText(Q(c.text));
        w = combo;
        break;
      }
    }
    QFont font(family);
    font.setPixelSize(Scale(c.fontHeightPx));
    w->setFont(font);
    if (c.redText) {
      QPalette pal = w->palette();
      pal.setColor(QPalette::WindowText, kRed);
      w->setPalette(pal);
    }
    if (c.width == 0) {
      w->move(Scale(c.left), Scale(c.top));
      w->adjustSize();
    } else {
      // The fallback face is wider than the layout's: a check box grows
      // rather than clip its text.
      const int width = c.kind == ControlKind::CheckBox
                            ? std::max(Scale(c.width), w->sizeHint().width())
                            : Scale(c.width);
      w->setGeometry(Scale(c.left), Scale(c.top), width, Scale(c.height));
    }
    w->installEventFilter(this);
    w->setEnabled(c.enabled);
    w->setVisible(c.visible);
    widgets_[static_cast<std::size_t>(c.id)] = w;
  }

  KeepLabelsClear();

  lbPrompt_ = static_cast<QLabel*>(Widget(Control::lbPrompt));
  lbPrompt_->setAutoFillBackground(true);
  ePGMFileName_ = static_cast<QLineEdit*>(Widget(Control::ePGMFileName));

  const std::vector<Control> stops = TabStops();
  for (std::size_t i = 1; i < stops.size(); ++i) {
    setTabOrder(Widget(stops[i - 1]), Widget(stops[i]));
  }
  Widget(stops.front())->setFocus();
}

void UpdateWindow::KeepLabelsClear() {
  std::vector<Rect> controls;
  for (const ControlLayout& c : kLayout) {
    if (c.kind == ControlKind::Label) continue;
    const QRect g = Widget(c.id)->geometry();
    controls.push_back({g.x(), g.y(), g.width(), g.height()});
  }
  for (const ControlLayout& label : kLayout) {
    if (label.kind != ControlKind::Label || label.width != 0) continue;
    QWidget* l = Widget(label.id);
    const QRect g = l->geometry();
    l->move(LabelLeftClearOf({g.x(), g.y(), g.width(), g.height()}, controls, Scale(kLabelGap)),
            g.y());
  }
}

void UpdateWindow::ConnectHandlers() {
  connect(ePGMFileName_, &QLineEdit::textChanged, this,
          [this] { RunGuarded(this, [this] { form_.ePGMFileNameChange(); }); });
  connect(static_cast<QPushButton*>(Widget(Control::btSelectPGMFile)), &QPushButton::clicked, this,
          [this] { RunGuarded(this, [this] { form_.btSelectPGMFileClick(); }); });
  connect(static_cast<QPushButton*>(Widget(Control::btPGMLoad)), &QPushButton::clicked, this,
          [this] { RunCommand(&TfUpdate::btPGMLoadClick); });
  connect(static_cast<QPushButton*>(Widget(Control::btVersion)), &QPushButton::clicked, this,
          [this] { RunCommand(&TfUpdate::btVersionClick); });
  // `clicked`, not `toggled`: a change made by the program raises no click.
  for (Control box : {Control::cbAutoSelectCOMPort, Control::cbHighSpeed}) {
    connect(static_cast<QCheckBox*>(Widget(box)), &QCheckBox::clicked, this,
            [this] { RunGuarded(this, [this] { form_.cbAutoSelectCOMPortClick(); }); });
  }
}

void UpdateWindow::RunCommand(void (TfUpdate::*command)()) {
  if (!loader_.CommandRunning()) {
    closingTitle_ =
        command == &TfUpdate::btPGMLoadClick ? kClosesAfterUpdateTitle : kClosesAfterVersionTitle;
  }
  RunGuarded(this, [this, command] { (loader_.*command)(); });
  if (loader_.CommandRunning()) return;  // a click inside a running command
  if (closePending_) {
    closePending_ = false;
    close();
    return;
  }
  form_.RestoreFocus();
}

int UpdateWindow::Scale(int px96) const { return MulDivRound(px96, dpi_, 96); }

int UpdateWindow::Unscale(int px) const { return MulDivRound(px, 96, dpi_); }

void UpdateWindow::closeEvent(QCloseEvent* event) {
  // The running command owns the port and this window: it finishes first,
  // in sight with its progress, and the close takes effect when it returns.
  if (loader_.CommandRunning()) {
    closePending_ = true;
    setWindowTitle(Q(closingTitle_));
    event->ignore();
    return;
  }
  event->accept();
}

void UpdateWindow::DoubleClickAt(QPoint p) {
  RunGuarded(this, [this, p] { form_.FormDblClick(Unscale(p.x()), Unscale(p.y())); });
}

void UpdateWindow::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QWidget::mouseDoubleClickEvent(event);
    return;
  }
  DoubleClickAt(event->position().toPoint());
  event->accept();
}

bool UpdateWindow::eventFilter(QObject* watched, QEvent* event) {
  // A disabled control takes no input, so its double-click is the window's.
  // Qt keeps those of a disabled button for the button itself.
  // Return presses the focused button, as the Win32 window's dialog keys do;
  // a Qt button outside a dialog takes only Space.
  if (event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    auto* button = qobject_cast<QPushButton*>(watched);
    if (button != nullptr && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
        key->modifiers() == Qt::NoModifier && !key->isAutoRepeat()) {
      button->click();
      return true;
    }
  }
  // A mnemonic presses its button and, as the Win32 window's dialog keys
  // do, puts the focus on it, so that the command ends with the focus there.
  if (event->type() == QEvent::Shortcut) {
    auto* button = qobject_cast<QPushButton*>(watched);
    if (button != nullptr && button->isEnabled()) button->setFocus(Qt::ShortcutFocusReason);
  }
  if (event->type() == QEvent::MouseButtonDblClick) {
    auto* control = static_cast<QWidget*>(watched);
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (!control->isEnabled() && mouse->button() == Qt::LeftButton) {
      DoubleClickAt(control->mapTo(this, mouse->position().toPoint()));
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

std::string UpdateWindow::Text(Control c) const {
  const QWidget* w = Widget(c);
  switch (LayoutOf(c).kind) {
    case ControlKind::Label:
      return Utf8(static_cast<const QLabel*>(w)->text());
    case ControlKind::Edit:
      return Utf8(static_cast<const QLineEdit*>(w)->text());
    case ControlKind::Button:
    case ControlKind::CheckBox:
      return Utf8(static_cast<const QAbstractButton*>(w)->text());
    case ControlKind::ComboBox:
      return Utf8(static_cast<const QComboBox*>(w)->currentText());
  }
  return {};
}

void UpdateWindow::SetText(Control c, std::string_view text) {
  QWidget* w = Widget(c);
  const ControlLayout& layout = LayoutOf(c);
  switch (layout.kind) {
    case ControlKind::Label: {
      auto* label = static_cast<QLabel*>(w);
      label->setText(Q(text));
      if (layout.width == 0) label->adjustSize();
      break;
    }
    case ControlKind::Edit:
      // Raises textChanged, and with it the change handler.
      static_cast<QLineEdit*>(w)->setText(Q(text));
      break;
    case ControlKind::Button:
    case ControlKind::CheckBox:
      static_cast<QAbstractButton*>(w)->setText(Q(text));
      break;
    case ControlKind::ComboBox:
      static_cast<QComboBox*>(w)->setEditText(Q(text));
      break;
  }
}

bool UpdateWindow::Enabled(Control c) const { return Widget(c)->isEnabled(); }

void UpdateWindow::SetEnabled(Control c, bool on) {
  // Disabling the focused control drops the focus, as in the Win32 window;
  // Qt would hand it on to the next control in the chain.
  if (!on && HasFocus(c)) focusWidget()->clearFocus();
  Widget(c)->setEnabled(on);
}

// The control's own flag: true for a shown control before the window is.
bool UpdateWindow::Visible(Control c) const { return !Widget(c)->isHidden(); }

void UpdateWindow::SetVisible(Control c, bool on) { Widget(c)->setVisible(on); }

bool UpdateWindow::Checked(Control c) const {
  return LayoutOf(c).kind == ControlKind::CheckBox &&
         static_cast<const QCheckBox*>(Widget(c))->isChecked();
}

void UpdateWindow::SetChecked(Control c, bool on) {
  if (LayoutOf(c).kind == ControlKind::CheckBox) {
    static_cast<QCheckBox*>(Widget(c))->setChecked(on);
  }
}

Rect UpdateWindow::Bounds(Control c) const {
  const QRect g = Widget(c)->geometry();
  return {Unscale(g.x()), Unscale(g.y()), Unscale(g.width()), Unscale(g.height())};
}

void UpdateWindow::SetStatusColour(StatusColour colour) {
  QPalette pal = lbPrompt_->palette();
  switch (colour) {
    case StatusColour::Neutral:
      pal.setColor(QPalette::Window, palette().color(QPalette::Button));
      break;
    case StatusColour::Red:
      pal.setColor(QPalette::Window, kRed);
      break;
    case StatusColour::Lime:
      pal.setColor(QPalette::Window, kLime);
      break;
  }
  lbPrompt_->setPalette(pal);
}

std::optional<std::string> UpdateWindow::RunOpenDialog(const std::string& lastName) {
  // A fresh dialog each time: it opens with the last name only, never with
  // what was typed into a cancelled one.
  QFileDialog dialog(this);
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setNameFilters(QtNameFilters(kOpenFilter));
  dialog.setDefaultSuffix(Q(kDefaultExt));
  if (!lastName.empty()) dialog.selectFile(Q(lastName));
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return std::nullopt;
  return Utf8(files.front());
}

void UpdateWindow::ShowErrorBox(std::string_view text) {
  std::string shown(text);
  // Which of the ways a signature fails.
  if (loader_.LastOutcome() == Outcome::NotSigned) shown += "\n\n" + signatures_.Detail();
  QMessageBox::critical(this, QStringLiteral("Error"), Q(shown));
}

void UpdateWindow::ProcessPendingEvents() { QCoreApplication::processEvents(); }

bool UpdateWindow::HasFocus(Control c) const {
  // The window's focus widget, which keeps the focus while another window is
  // active; a combo box's focus is on its line edit.
  const QWidget* focus = focusWidget();
  return focus != nullptr && (focus == Widget(c) || Widget(c)->isAncestorOf(focus));
}

bool UpdateWindow::FocusOnAControl() const {
  const QWidget* focus = focusWidget();
  return focus != nullptr && focus != this && focus->isEnabled() && focus->isVisible();
}

void UpdateWindow::SetFocus(Control c) { Widget(c)->setFocus(Qt::OtherFocusReason); }

std::uint32_t UpdateWindow::IdleLimitMs() const {
  // Waiting on the port and the events together, an idle may last as long
  // as the wait; otherwise it stays at 1 ms so that events are handled at
  // once.
  return descriptorOf_ ? std::numeric_limits<std::uint32_t>::max() : 1;
}

void UpdateWindow::IdleUntilInput(THandle port, std::int32_t queued, std::int32_t awaited,
                                  std::uint32_t maxMs) {
  // The platform's own idle first, for a millisecond at most: it also sets
  // the line to report input only once the awaited bytes are queued.
  os::WaitForInput(port, queued, awaited, 1);
  const int fd = descriptorOf_ ? descriptorOf_(port) : -1;
  if (fd < 0 || maxMs <= 1) return;
  QTimer limit;
  // A coarse timer may end a protocol wait milliseconds late.
  limit.setTimerType(Qt::PreciseTimer);
  limit.setSingleShot(true);
  limit.start(static_cast<int>(std::min<std::uint32_t>(maxMs - 1, 1u << 30)));
  const QSocketNotifier input(fd, QSocketNotifier::Read);
  // Returns once the events that ended the sleep (window events, the
  // port's readiness, the limit) have been handled. A line that stays
  // ready (a long reply, a line gone away) costs the platform's millisecond
  // per idle, so the wait never spins.
  QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

}  // namespace velkor::qt
