#include "UpdateWindow.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <algorithm>
#include <exception>
#include <vector>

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
  setWindowTitle(Q(kApplicationTitle));
  setFixedSize(kClientWidth, kClientHeight);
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
  windowFont.setPixelSize(kFontHeightPx);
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
    font.setPixelSize(c.fontHeightPx);
    w->setFont(font);
    if (c.redText) {
      QPalette pal = w->palette();
      pal.setColor(QPalette::WindowText, kRed);
      w->setPalette(pal);
    }
    if (c.width == 0) {
      w->move(c.left, c.top);
      w->adjustSize();
    } else {
      // The fallback face is wider than the layout's: a check box grows
      // rather than clip its text.
      const int width =
          c.kind == ControlKind::CheckBox ? std::max(c.width, w->sizeHint().width()) : c.width;
      w->setGeometry(c.left, c.top, width, c.height);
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

  std::vector<const ControlLayout*> stops;
  for (const ControlLayout& c : kLayout) {
    if (c.tabOrder >= 0) stops.push_back(&c);
  }
  std::sort(stops.begin(), stops.end(), [](const ControlLayout* a, const ControlLayout* b) {
    return a->tabOrder < b->tabOrder;
  });
  for (std::size_t i = 1; i < stops.size(); ++i) {
    setTabOrder(Widget(stops[i - 1]->id), Widget(stops[i]->id));
  }
  Widget(stops.front()->id)->setFocus();
}

void UpdateWindow::KeepLabelsClear() {
  // A label sized to a face wider than the layout's may run under the
  // control to its right; it then ends just before that control instead.
  constexpr int kGap = 4;
  for (const ControlLayout& label : kLayout) {
    if (label.kind != ControlKind::Label || label.width != 0) continue;
    QWidget* l = Widget(label.id);
    for (const ControlLayout& other : kLayout) {
      if (other.kind == ControlKind::Label) continue;
      const QRect o = Widget(other.id)->geometry();
      const QRect g = l->geometry();
      const bool sameLine = o.top() <= g.bottom() && o.bottom() >= g.top();
      if (sameLine && o.left() > g.left() && o.left() - kGap <= g.right()) {
        l->move(o.left() - kGap - g.width(), g.top());
      }
    }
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
  RunGuarded(this, [this, command] { (loader_.*command)(); });
  if (closePending_ && !loader_.CommandRunning()) {
    closePending_ = false;
    close();
  }
}

void UpdateWindow::closeEvent(QCloseEvent* event) {
  // The running command owns the port and this window: it finishes first,
  // and the close takes effect when it returns.
  if (loader_.CommandRunning()) {
    closePending_ = true;
    event->ignore();
    return;
  }
  event->accept();
}

void UpdateWindow::DoubleClickAt(QPoint p) {
  RunGuarded(this, [this, p] { form_.FormDblClick(p.x(), p.y()); });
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

void UpdateWindow::SetEnabled(Control c, bool on) { Widget(c)->setEnabled(on); }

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
  return {g.x(), g.y(), g.width(), g.height()};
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
  QMessageBox::critical(this, QStringLiteral("Error"), Q(text));
}

void UpdateWindow::ProcessPendingEvents() { QCoreApplication::processEvents(); }

}  // namespace velkor::qt
