// The Qt window on the simulated line: its controls and small handlers, and
// both commands driven through the window against the controller model.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>

#include "ModalWatcher.hpp"
#include "UpdateWindow.hpp"
#include "velkor/ControllerModel.hpp"
#include "velkor/Errors.hpp"
#include "velkor/SimLine.hpp"

using velkor::Control;
using velkor::StatusColour;
using velkor::qt::UpdateWindow;
using velkor::qt::testing::ModalWatcher;
namespace sim = velkor::sim;

// Lets Control be a column type: QTest::addColumn and QFETCH keep each cell as a metatype value.
// The macro has to stand at global scope, outside the unnamed namespace below, and before the
// first data function that uses the type.
Q_DECLARE_METATYPE(Control)

namespace {

// Takes pointer and length, because a string_view need not end in a null character. An empty view
// gives a string that compares equal to an empty one.
QString Q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// True only if the file opened and the write took every byte, so a short write counts as failure.
// Earlier content is replaced. The QFile closes as the function returns, so the window can open
// the file straight after.
bool WriteFile(const QString& path, const std::vector<std::uint8_t>& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(reinterpret_cast<const char*>(bytes.data()),
                                                 qint64(bytes.size())) == qint64(bytes.size());
}

// Sets the controller code alone and leaves the other fields at their defaults.
// versionThroughTheWindow fills in a config itself because it also needs the application and
// version fields.
sim::ModelConfig Bootloader(int code) {
  sim::ModelConfig config;
  config.controllerCode = code;
  return config;
}

// The fallback applies only when the variable is absent. A variable that is set but holds no
// number gives 0, as atof does.
double EnvNumber(const char* name, double otherwise) {
  const char* v = std::getenv(name);
  return v == nullptr ? otherwise : std::atof(v);
}

// Layout pixels at `dpi`, rounded as the Win32 window's MulDiv rounds.
int Scaled(int px96, int dpi) {
  // Multiplies before it divides, and lround takes halves away from zero: 21 px at 120 dpi is
  // 26.25 and gives 26, 25 px at 144 dpi is 37.5 and gives 38.
  return static_cast<int>(std::lround(static_cast<double>(px96) * dpi / 96));
}

}  // namespace

// Calls back when the watched widget is hidden.
class HideSpy : public QObject {
 public:
  // Nothing is watched until the spy is handed to installEventFilter. The callback is kept for the
  // spy's whole life, so what it captures by reference must live as long.
  explicit HideSpy(std::function<void()> onHide) : onHide_(std::move(onHide)) {}

 protected:
  // A filter sees the event before the widget does, so the callback runs before the widget handles
  // its own hide. Passing on the base class result lets the event go through to the widget.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Hide) onHide_();
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> onHide_;
};

// Drives a real UpdateWindow with mouse and key events and checks it through its widgets, its
// Surface() and the simulated line. Qt Test runs init() before and cleanup() after every data row,
// so each row starts with a new window in its start state and no row may count on what another
// did. A slot whose name ends in _data fills the table for the slot of the same name, which runs
// once per row. Commands run inside the click that starts them, so results can be checked as soon
// as the click returns, except where a test waits for an animated mnemonic.
class WindowTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<UpdateWindow> w_;
  // Every test answers its dialogs, so that none can hang the run.
  std::unique_ptr<ModalWatcher> modal_;
  QWidget* W(Control c) const { return w_->Widget(c); }
  // The casts in these helpers are not checked at run time, so ask only for a control whose widget
  // has that class, here cbAutoSelectCOMPort or cbHighSpeed.
  QCheckBox* Box(Control c) const { return static_cast<QCheckBox*>(W(c)); }
  QComboBox* Port() const { return static_cast<QComboBox*>(W(Control::cbPort)); }
  QLineEdit* FileBox() const { return static_cast<QLineEdit*>(W(Control::ePGMFileName)); }
  void Click(Control c) {
    // Aims near the left edge, where a check box draws its indicator in a left-to-right layout.
    // The default target is the centre, which can lie beyond the text when the box is wider than
    // its label.
    QTest::mouseClick(W(c), Qt::LeftButton, {}, QPoint(6, W(c)->height() / 2));
  }
  // Reads the palette, not pixels: this is the colour the label has been given. That it is painted
  // at all depends on autoFillBackground, which statusLineAndWarningLook checks.
  QColor StatusBackground() const {
    return W(Control::lbPrompt)->palette().color(QPalette::Window);
  }
  // Asked of the window each time and not written as a number, so the comparisons hold under any
  // style or theme.
  QColor ButtonFace() const { return w_->palette().color(QPalette::Button); }

 private slots:
  // QTEST_MAIN supplies main, so the display name is set here, once, before the first window is
  // made.
  void initTestCase() { QApplication::setApplicationDisplayName(Q(velkor::kApplicationTitle)); }

  void init() {
    // Tests attach models that live on their own stack and do not detach them, so the line is
    // reset before the next window can reach it.
    sim::ResetLine();
    // Made before the window, so that it is already watching when the window first appears.
    modal_ = std::make_unique<ModalWatcher>();
    w_ = std::make_unique<UpdateWindow>();
    w_->show();
    // Events sent through windowHandle() need a native window that is on screen. If this check
    // fails, Qt Test skips the test function.
    QVERIFY(QTest::qWaitForWindowExposed(w_.get()));
  }

  void cleanup() {
    // The window goes first, so the watcher covers it until its end.
    w_.reset();
    modal_.reset();
  }

  // Equal minimum and maximum sizes keep the operator from resizing the window. The numbers are
  // for 96 dpi; layoutFollowsTheScreenDpi checks the scaled ones.
  void windowFrame() {
    QCOMPARE(w_->windowTitle(), QStringLiteral("Velkor Loader"));
    QCOMPARE(w_->size(), QSize(483, 266));
    QCOMPARE(w_->minimumSize(), QSize(483, 266));
    QCOMPARE(w_->maximumSize(), QSize(483, 266));
    QVERIFY(!(w_->windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(w_->windowFlags() & Qt::WindowMinimizeButtonHint);
    QCOMPARE(w_->palette().color(QPalette::Window), ButtonFace());
  }

  // The start state of every control, with its place and, where fixed, size.
  void startState_data() {
    // One row per control. Places are x, y, width and height in pixels at 96 dpi, relative to the
    // window. startState compares a place exactly only for controls that are neither sized to
    // their text nor check boxes.
    QTest::addColumn<Control>("control");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<QRect>("place");  // width 0: sized to its text
    QTest::addColumn<int>("fontPx");
    QTest::newRow("lbPrompt") << Control::lbPrompt << "" << true << true << false
                              << QRect(0, 216, 483, 21) << 13;
    QTest::newRow("Label1") << Control::Label1 << "Firmware File:" << true << true << false
                            << QRect(32, 80, 0, 0) << 11;
    QTest::newRow("Label2") << Control::Label2 << "Velkor Loader" << true << true << false
                            << QRect(116, 10, 0, 0) << 21;
    QTest::newRow("lbCOMPort") << Control::lbCOMPort << "COM Port" << true << true << false
                               << QRect(258, 126, 0, 0) << 11;
    QTest::newRow("lbPoorPort") << Control::lbPoorPort
                                << "Low-throughput COM port was detected, please be patient."
                                << true << false << false << QRect(104, 150, 0, 0) << 11;
    QTest::newRow("Label4") << Control::Label4 << "Ver. 1.70" << true << true << false
                            << QRect(214, 40, 0, 0) << 21;
    QTest::newRow("ePGMFileName") << Control::ePGMFileName << "" << true << true << false
                                  << QRect(98, 76, 291, 21) << 11;
    QTest::newRow("btSelectPGMFile") << Control::btSelectPGMFile << "&Browse" << true << true
                                     << false << QRect(394, 74, 69, 25) << 11;
    // Disabled because the file name starts empty; typingIntoAndClearingTheFileName covers the
    // change.
    QTest::newRow("btPGMLoad") << Control::btPGMLoad << "&Update" << false << true << false
                               << QRect(152, 182, 75, 25) << 11;
    QTest::newRow("btVersion") << Control::btVersion << "MC &Version" << true << true << false
                               << QRect(258, 182, 75, 25) << 11;
    QTest::newRow("cbAutoSelectCOMPort") << Control::cbAutoSelectCOMPort << "Auto-detect COM Port"
                                         << true << true << true << QRect(98, 126, 131, 17) << 11;
    // Disabled because auto-detect starts ticked.
    QTest::newRow("cbPort") << Control::cbPort << "COM1" << false << true << false
                            << QRect(310, 123, 79, 21) << 11;
    // Ticked from the start though hidden. Its place ends at y 260, below the status line's end at
    // 237 and within the window's 266, so it can appear without a change of the window's size.
    QTest::newRow("cbHighSpeed") << Control::cbHighSpeed << "High Speed Direct Connection" << true
                                 << false << true << QRect(160, 243, 173, 17) << 11;
  }

  void startState() {
    QFETCH(Control, control);
    QFETCH(QString, text);
    QFETCH(bool, enabled);
    QFETCH(bool, visible);
    QFETCH(bool, checked);
    QFETCH(QRect, place);
    QFETCH(int, fontPx);
    QWidget* c = W(control);
    QCOMPARE(Q(w_->Text(control)), text);
    QCOMPARE(c->isEnabled(), enabled);
    // Asks whether the control would show whenever the window does, so the answer does not depend
    // on the state of the window itself.
    QCOMPARE(c->isVisibleTo(w_.get()), visible);
    // Asked of every control, labels and buttons included; rows for those expect false.
    QCOMPARE(w_->Checked(control), checked);
    QCOMPARE(c->font().pixelSize(), fontPx);
    if (place.width() == 0) {
      // Sized to its text: nothing clipped whatever face was found. A wider
      // face than the layout's may move it left, never down.
      QCOMPARE(c->y(), place.y());
      // The expected x is an upper bound: a wider font may push the label's left edge towards 0,
      // but not to the right.
      QVERIFY(c->x() <= place.x());
      QVERIFY(c->width() >= c->sizeHint().width());
      QVERIFY(c->height() >= c->sizeHint().height());
      // Geometry counts for hidden controls too, so a label may not reach into the high-speed
      // box's place either. Labels are left out of the comparison, which also keeps the label from
      // being tested against itself.
      for (const velkor::ControlLayout& other : velkor::kLayout) {
        if (other.kind != velkor::ControlKind::Label) {
          QVERIFY2(!c->geometry().intersects(W(other.id)->geometry()), "covered by a control");
        }
      }
    } else if (qobject_cast<QCheckBox*>(c) != nullptr) {
      // A check box keeps its corner and height, but its width is only a lower bound: it grows to
      // the right when the font needs more room for the text.
      QCOMPARE(c->pos(), place.topLeft());
      QCOMPARE(c->height(), place.height());
      QVERIFY(c->width() >= place.width());
      QVERIFY(c->width() >= c->sizeHint().width());
    } else {
      QCOMPARE(c->geometry(), place);
    }
  }

  void statusLineAndWarningLook() {
    auto* prompt = static_cast<QLabel*>(W(Control::lbPrompt));
    QCOMPARE(prompt->alignment(), Qt::AlignCenter);
    // Without this the label would carry a background colour in its palette and not fill its area
    // with it, and the colour checks below, which read the palette, would not notice.
    QVERIFY(prompt->autoFillBackground());
    QCOMPARE(StatusBackground(), ButtonFace());
    QCOMPARE(W(Control::lbPoorPort)->palette().color(QPalette::WindowText), QColor(255, 0, 0));

    w_->Surface().SetStatusColour(StatusColour::Red);
    QCOMPARE(StatusBackground(), QColor(255, 0, 0));
    w_->Surface().SetStatusColour(StatusColour::Lime);
    QCOMPARE(StatusBackground(), QColor(0, 255, 0));
    // Comes after a colour has been set, so it shows that Neutral restores the button face and
    // does not just leave the label as it was.
    w_->Surface().SetStatusColour(StatusColour::Neutral);
    QCOMPARE(StatusBackground(), ButtonFace());

    // UTF-8 in, shown as plain text (no markup taken from the controller).
    w_->Surface().SetStatusText("Füße <b>5%</b>");
    // The two accented letters take two bytes each in UTF-8. Read byte by byte as Latin-1 they
    // would become four characters, and this comparison would fail.
    QCOMPARE(prompt->text(), QStringLiteral("Füße <b>5%</b>"));
    QCOMPARE(w_->Surface().StatusText(), std::string("Füße <b>5%</b>"));
    QCOMPARE(prompt->textFormat(), Qt::PlainText);
  }

  void tabOrderAndAccelerators() {
    // The order Tab has to follow, starting at the file name box. The high-speed box is part of it
    // although it starts hidden.
    const std::vector<Control> expected{Control::ePGMFileName,        Control::btSelectPGMFile,
                                        Control::cbAutoSelectCOMPort, Control::cbPort,
                                        Control::btPGMLoad,           Control::btVersion,
                                        Control::cbHighSpeed};
    std::vector<Control> seen;
    QWidget* at = W(Control::ePGMFileName);
    // Walks the focus chain and notes the expected controls in the order met; other widgets on the
    // chain are passed over. The chain is a ring, so without the guard a control missing from it
    // would keep the loop going for ever. With it, the comparison below fails instead.
    for (int guard = 0; guard < 100 && seen.size() < expected.size(); ++guard) {
      for (Control c : expected) {
        if (at == W(c) && (seen.empty() || seen.back() != c)) seen.push_back(c);
      }
      at = at->nextInFocusChain();
    }
    QCOMPARE(seen, expected);
    // mnemonic() reads the letter after the ampersand, so this checks the button's text: "&Browse"
    // gives Alt+B and "MC &Version" gives Alt+V.
    QCOMPARE(QKeySequence::mnemonic(static_cast<QPushButton*>(W(Control::btSelectPGMFile))->text()),
             QKeySequence(Qt::ALT | Qt::Key_B));
    QCOMPARE(QKeySequence::mnemonic(static_cast<QPushButton*>(W(Control::btPGMLoad))->text()),
             QKeySequence(Qt::ALT | Qt::Key_U));
    QCOMPARE(QKeySequence::mnemonic(static_cast<QPushButton*>(W(Control::btVersion))->text()),
             QKeySequence(Qt::ALT | Qt::Key_V));
  }

  void portList() {
    QComboBox* port = Port();
    QVERIFY(port->isEditable());
    // Entry i is port i + 1: index 0 is COM1 and index 127 is COM128.
    QCOMPARE(port->count(), 128);
    for (int i = 0; i < port->count(); ++i) {
      QCOMPARE(port->itemText(i), QStringLiteral("COM%1").arg(i + 1));
    }
    // A typed device path is kept as typed and never joins the list.
    Click(Control::cbAutoSelectCOMPort);
    // Auto-detect had to be unticked first, since the port box is disabled while it is on.
    // Clearing removes COM1, which the typed path would otherwise be added to.
    port->lineEdit()->clear();
    QTest::keyClicks(port->lineEdit(), QStringLiteral("/dev/ttyUSB0"));
    // Return is the key on which an editable QComboBox by default adds typed text to its list, so
    // the count is checked again after it.
    QTest::keyClick(port->lineEdit(), Qt::Key_Return);
    QCOMPARE(w_->Surface().PortText(), std::string("/dev/ttyUSB0"));
    QCOMPARE(port->count(), 128);
  }

  void typingIntoAndClearingTheFileName() {
    // One character is enough: the Update button follows whether the box is empty, not whether the
    // text names a file that exists.
    QTest::keyClicks(FileBox(), QStringLiteral("a"));
    QVERIFY(W(Control::btPGMLoad)->isEnabled());
    QTest::keyClick(FileBox(), Qt::Key_Backspace);
    QVERIFY(!W(Control::btPGMLoad)->isEnabled());
    // Set by the program, as Browse does: the change handler runs too.
    w_->SetText(Control::ePGMFileName, "x.VKR");
    QVERIFY(W(Control::btPGMLoad)->isEnabled());
    QCOMPARE(w_->Surface().FileName(), std::string("x.VKR"));
  }

  void browseAndCancelWithNoFileEverChosen() {
    ModalWatcher& watcher = *modal_;
    QStringList filters;
    QString suffix;
    bool nativeOff = false;
    // The answer has to be in place before the click, because the dialog is modal and the click
    // returns only once it has closed. The handler copies values out while the dialog exists, and
    // they are compared afterwards.
    watcher.OnFileDialog([&](QFileDialog& d) {
      filters = d.nameFilters();
      suffix = d.defaultSuffix();
      nativeOff = d.testOption(QFileDialog::DontUseNativeDialog);
      d.reject();
    });
    QTest::keyClicks(FileBox(), QStringLiteral("typed"));
    QTest::mouseClick(W(Control::btSelectPGMFile), Qt::LeftButton);
    QCOMPARE(filters, QStringList{QStringLiteral("Velkor File[*.VKR] (*.VKR)")});
    QCOMPARE(suffix, QStringLiteral("VKR"));
    QVERIFY(nativeOff);
    // Cancel puts the last chosen name back in the box. None was ever chosen, so the typed text
    // gives way to an empty name and Update is disabled again.
    QCOMPARE(FileBox()->text(), QString());
    QVERIFY(!W(Control::btPGMLoad)->isEnabled());
  }

  // The file chosen by name, and by a name without its extension.
  void browseChooseThenCancelShowsTheSamePath_data() {
    // Both rows must end at the same path: "fw" becomes fw.VKR through the dialog's default
    // suffix.
    QTest::addColumn<QString>("typedName");
    QTest::newRow("full name") << QStringLiteral("fw.VKR");
    QTest::newRow("default suffix") << QStringLiteral("fw");
  }

  void browseChooseThenCancelShowsTheSamePath() {
    QFETCH(QString, typedName);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("fw.VKR"));
    QVERIFY(WriteFile(path, {1, 2, 3}));

    ModalWatcher& watcher = *modal_;
    QStringList presetOnReopen;
    // Scripted answers are used in the order they are added: this one chooses the file, the next
    // one cancels the reopened dialog.
    watcher.OnFileDialog([&](QFileDialog& d) {
      // As the operator types it into the open dialog.
      auto* name = d.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      // Closing the dialog here makes the test fail at the path comparison, where going on would
      // use a null pointer.
      if (name == nullptr) {
        d.reject();
        return;
      }
      name->setText(dir.filePath(typedName));
      // QFileDialog declares accept() protected while QDialog has it public. The call through the
      // base is virtual, so the file dialog's own version still runs, with its suffix handling.
      static_cast<QDialog&>(d).accept();
    });
    watcher.OnFileDialog([&](QFileDialog& d) {
      presetOnReopen = d.selectedFiles();
      d.reject();
    });
    QTest::mouseClick(W(Control::btSelectPGMFile), Qt::LeftButton);
    QCOMPARE(FileBox()->text(), path);
    QVERIFY(W(Control::btPGMLoad)->isEnabled());

    // Makes the box differ from the chosen path. The reopened dialog must then offer the chosen
    // file, not the edited text, and cancelling must put the path back.
    QTest::keyClicks(FileBox(), QStringLiteral("zz"));
    QTest::mouseClick(W(Control::btSelectPGMFile), Qt::LeftButton);
    QCOMPARE(presetOnReopen, QStringList{path});
    QCOMPARE(FileBox()->text(), path);
    QVERIFY(W(Control::btPGMLoad)->isEnabled());
    QCOMPARE(watcher.unscriptedDialogs, 0);
  }

  void autoDetectAndThePortBox() {
    // The port box is enabled just when auto-detect is off, and both directions are clicked
    // through here.
    Click(Control::cbAutoSelectCOMPort);
    QVERIFY(!Box(Control::cbAutoSelectCOMPort)->isChecked());
    QVERIFY(Port()->isEnabled());
    Click(Control::cbAutoSelectCOMPort);
    QVERIFY(Box(Control::cbAutoSelectCOMPort)->isChecked());
    QVERIFY(!Port()->isEnabled());

    // A change by the program raises no click; the surface's change runs
    // the handler itself.
    w_->SetChecked(Control::cbAutoSelectCOMPort, false);
    // The box is now unticked while the port box is still disabled, because SetChecked does not
    // run the click handler.
    QVERIFY(!Port()->isEnabled());
    // SetChecked has already unticked the box, so it is ticked first to make the next call a real
    // change.
    w_->Surface().SetAutoDetect(true);
    w_->Surface().SetAutoDetect(false);
    QVERIFY(Port()->isEnabled());
    QVERIFY(!w_->Surface().AutoDetect());
  }

  // The high-speed box shares the handler, which reads only auto-detect.
  void highSpeedClickKeepsThePortBoxState_data() {
    QTest::addColumn<bool>("autoDetect");
    QTest::newRow("auto-detect on") << true;
    QTest::newRow("auto-detect off") << false;
  }

  void highSpeedClickKeepsThePortBoxState() {
    QFETCH(bool, autoDetect);
    if (!autoDetect) Click(Control::cbAutoSelectCOMPort);
    // The box starts hidden and has to be shown before it can be clicked.
    w_->SetVisible(Control::cbHighSpeed, true);
    // The option counts as on only when the box is both shown and ticked. It starts ticked but
    // hidden, and doubleClick expects it to be off in that state.
    QVERIFY(w_->Surface().HighSpeedOption());
    Click(Control::cbHighSpeed);
    QVERIFY(!Box(Control::cbHighSpeed)->isChecked());
    QVERIFY(!w_->Surface().HighSpeedOption());
    QCOMPARE(Port()->isEnabled(), !autoDetect);
    QCOMPARE(Box(Control::cbAutoSelectCOMPort)->isChecked(), autoDetect);
  }

  // Real double-clicks through the window system, so each lands on the
  // widget under the pointer first.
  void doubleClick_data() {
    // Points are window coordinates at 96 dpi. Hidden or disabled controls let the double-click
    // through to the window, which toggles the high-speed box; labels and enabled controls keep
    // it. For instance (190, 194) lies inside the Update button, 152 to 227 across and 182 to 207
    // down, which is disabled because no file is named.
    QTest::addColumn<QPoint>("at");
    QTest::addColumn<bool>("toggles");
    QTest::newRow("background") << QPoint(8, 8) << true;
    QTest::newRow("hidden warning's place") << QPoint(110, 158) << true;
    QTest::newRow("disabled Update button") << QPoint(190, 194) << true;
    QTest::newRow("disabled port box") << QPoint(350, 133) << true;
    QTest::newRow("heading label") << QPoint(130, 18) << false;
    QTest::newRow("status line") << QPoint(240, 226) << false;
    QTest::newRow("file label") << QPoint(40, 85) << false;
    QTest::newRow("Browse button") << QPoint(428, 86) << false;
    QTest::newRow("file name box") << QPoint(200, 86) << false;
  }

  void doubleClick() {
    QFETCH(QPoint, at);
    QFETCH(bool, toggles);
    QTest::mouseDClick(w_->windowHandle(), Qt::LeftButton, {}, at);
    QCOMPARE(W(Control::cbHighSpeed)->isVisibleTo(w_.get()), toggles);
    QCOMPARE(w_->Surface().HighSpeedOption(), toggles);
    if (toggles) {
      // The second double-click hides the box again and must leave it ticked, so that showing it
      // later turns the option on again.
      QTest::mouseDClick(w_->windowHandle(), Qt::LeftButton, {}, at);
      QVERIFY(!W(Control::cbHighSpeed)->isVisibleTo(w_.get()));
      QVERIFY(Box(Control::cbHighSpeed)->isChecked());
    }
  }

  void errorBoxes_data() {
    // False takes the surface's own box, titled "Error". True throws from inside RunGuarded, which
    // turns the exception into a box with the program's title.
    QTest::addColumn<bool>("fromHandler");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::newRow("command's box") << false << "Error"
                                   << "Checksum error.";
    QTest::newRow("loader error") << true << "Velkor Loader"
                                  << "'x1' is not a valid integer value";
    QTest::newRow("other error") << true << "Velkor Loader"
                                 << "disk on fire";
  }

  void errorBoxes() {
    QFETCH(bool, fromHandler);
    QFETCH(QString, title);
    QFETCH(QString, text);
    ModalWatcher& watcher = *modal_;
    if (!fromHandler) {
      w_->Surface().ShowErrorBox(text.toStdString());
    } else if (text.startsWith(QLatin1Char('\''))) {
      // The leading quote in the expected text picks this row. Only x1 is passed in; the rest of
      // the sentence comes from ConvertError.
      velkor::qt::RunGuarded(w_.get(), [] { throw velkor::ConvertError("x1"); });
    } else {
      velkor::qt::RunGuarded(w_.get(), [] { throw std::runtime_error("disk on fire"); });
    }
    // The box is modal and the watcher has already closed it by the time the call returns, so it
    // can be counted at once.
    QCOMPARE(watcher.boxes.size(), std::size_t{1});
    QCOMPARE(watcher.boxes[0].title, title);
    QCOMPARE(watcher.boxes[0].text, text);
    QCOMPARE(watcher.boxes[0].icon, QMessageBox::Critical);
  }

  void versionByAcceleratorWithNoController() {
    ModalWatcher& watcher = *modal_;
    // Qt matches a mnemonic only in the active window, so the key must wait until activation has
    // taken effect.
    w_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w_.get()));
    QTest::keyClick(w_->windowHandle(), Qt::Key_V, Qt::AltModifier);
    // A mnemonic animates the click: it lands from the event loop.
    QTRY_COMPARE(watcher.boxes.size(), std::size_t{1});
    QCOMPARE(watcher.boxes[0].title, QStringLiteral("Error"));
    QCOMPARE(watcher.boxes[0].text, Q(velkor::msg::NoController));
    // A search that finds nothing leaves COM1 in the port box, and each button returns to the
    // state it had: Version enabled, Update disabled because no file is named.
    QCOMPARE(w_->Surface().PortText(), std::string("COM1"));
    QVERIFY(W(Control::btVersion)->isEnabled());
    QVERIFY(!W(Control::btPGMLoad)->isEnabled());
    // Each port the search opened must have been closed again.
    QCOMPARE(sim::OpenHandles(), 0);
  }

  void updateThroughTheWindow() {
    constexpr int kCode = 0;  // two MCUs
    sim::ControllerModel model(Bootloader(kCode));
    // On port 3, so the search has to get past ports where nothing answers, and COM3 in the port
    // box afterwards shows that it was found.
    sim::AttachController(3, model);
    const std::vector<std::uint8_t> file = sim::MakeSampleImage(kCode);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.VKR"));
    QVERIFY(WriteFile(path, file));

    ModalWatcher& watcher = *modal_;
    QTest::keyClicks(FileBox(), path);
    QTest::mouseClick(W(Control::btPGMLoad), Qt::LeftButton);

    QCOMPARE(watcher.boxes.size(), std::size_t{0});
    QCOMPARE(w_->Surface().StatusText(), std::string(velkor::msg::UpdateComplete));
    QCOMPARE(StatusBackground(), QColor(0, 255, 0));
    const std::vector<std::uint8_t> expected = sim::ExpectedImage(file, kCode);
    // Both MCUs must finish, and each must hold the same full image.
    QVERIFY(model.Completed(1) && model.Completed(2));
    QVERIFY(model.Image(1) == expected);
    QVERIFY(model.Image(2) == expected);
    QCOMPARE(w_->Surface().PortText(), std::string("COM3"));
    // Unticked, yet the port box stays disabled: the state SetChecked leaves, not that of a click,
    // which would have enabled the port box.
    QVERIFY(!Box(Control::cbAutoSelectCOMPort)->isChecked());
    QVERIFY(!Port()->isEnabled());
    for (Control c : {Control::btPGMLoad, Control::btVersion, Control::btSelectPGMFile,
                      Control::ePGMFileName}) {
      QVERIFY(W(c)->isEnabled());
    }
    QCOMPARE(sim::OpenHandles(), 0);
  }

  // Signed firmware: with a trusted key in the folder that
  // VELKOR_TRUSTED_KEYS names, a file without a signature is refused in a
  // box that says why, before anything reaches the controller; once the
  // real minisign has signed it, it goes through.
  void signedFirmwareThroughTheWindow() {
    constexpr int kCode = 2;
    sim::ControllerModel model(Bootloader(kCode));
    sim::AttachController(3, model);
    const std::vector<std::uint8_t> file = sim::MakeSampleImage(kCode);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.VKR"));
    QVERIFY(WriteFile(path, file));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("keys")));
    // Succeeds only if the program ended within ten seconds, did not crash and returned 0. A
    // program that cannot be started fails here too.
    const auto minisign = [](const QStringList& args) {
      QProcess p;
      p.start(QStringLiteral("/usr/bin/minisign"), args);
      return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit &&
             p.exitCode() == 0;
    };
    const QString key = dir.filePath(QStringLiteral("maker.key"));
    // Makes a key pair without a password (-W), so that nothing waits for input. The public half
    // goes into the keys folder, the secret half stays outside it.
    QVERIFY(minisign({QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-p"),
                      dir.filePath(QStringLiteral("keys/maker.pub")), QStringLiteral("-s"), key}));
    qputenv("VELKOR_TRUSTED_KEYS", dir.filePath(QStringLiteral("keys")).toUtf8());
    // The variable belongs to the whole process. The guard clears it on every way out, including
    // the early return of a failed check; otherwise later tests would have their unsigned files
    // refused.
    const auto unset = qScopeGuard([] { qunsetenv("VELKOR_TRUSTED_KEYS"); });

    ModalWatcher& watcher = *modal_;
    QTest::keyClicks(FileBox(), path);
    QTest::mouseClick(W(Control::btPGMLoad), Qt::LeftButton);
    QCOMPARE(watcher.boxes.size(), std::size_t{1});
    QCOMPARE(watcher.boxes[0].title, QStringLiteral("Error"));
    QCOMPARE(watcher.boxes[0].text, Q(velkor::msg::NotSigned) + QStringLiteral("\n\n") + path +
                                        QStringLiteral(".minisig: no such file; the firmware file "
                                                       "has no signature"));
    QVERIFY(model.Messages().empty());
    QCOMPARE(sim::OpenHandles(), 0);

    // By default minisign writes the signature next to the file as fw.VKR.minisig, the name the
    // refusal gave. The same window then loads the same path again without a restart.
    QVERIFY(minisign({QStringLiteral("-S"), QStringLiteral("-s"), key, QStringLiteral("-m"), path,
                      QStringLiteral("-t"), QStringLiteral("window build")}));
    QTest::mouseClick(W(Control::btPGMLoad), Qt::LeftButton);
    // Still the one box from the refusal: the list runs on through the test, so the second attempt
    // added none.
    QCOMPARE(watcher.boxes.size(), std::size_t{1});
    QCOMPARE(w_->Surface().StatusText(), std::string(velkor::msg::UpdateComplete));
    QVERIFY(model.Image(1) == sim::ExpectedImage(file, kCode));
  }

  void versionThroughTheWindow() {
    sim::ModelConfig config;
    config.controllerCode = 32;
    config.application = true;
    config.major = 1;
    config.minor = 10;
    sim::ControllerModel model(config);
    sim::AttachController(5, model);
    ModalWatcher& watcher = *modal_;
    QTest::mouseClick(W(Control::btVersion), Qt::LeftButton);
    QCOMPARE(watcher.boxes.size(), std::size_t{0});
    // Major and minor are shown in decimal and the controller code in hexadecimal: 1, 10 and 32,
    // which is 20 in hex, make 1.10.20.
    QCOMPARE(w_->Surface().StatusText(), std::string("1.10.20"));
    QCOMPARE(StatusBackground(), ButtonFace());
    QCOMPARE(w_->Surface().PortText(), std::string("COM5"));
    QCOMPARE(sim::OpenHandles(), 0);
  }

  // After each kind of command, Space runs the command of the button that
  // had the focus again, and Tab moves on from it: no mouse needed.
  void keyboardAfterACommand_data() {
    QTest::addColumn<Control>("button");
    // The number of bytes cut from the end of the sample image: 0 gives a whole file, 1 a damaged
    // one whose update ends in an error box.
    QTest::addColumn<int>("fileBytesShort");  // -1: no file at all
    QTest::addColumn<Control>("afterTab");
    QTest::addColumn<int>("boxesPerRun");
    QTest::addColumn<Qt::Key>("key");
    QTest::newRow("successful update")
        << Control::btPGMLoad << 0 << Control::btVersion << 0 << Qt::Key_Space;
    QTest::newRow("failed update")
        << Control::btPGMLoad << 1 << Control::btVersion << 1 << Qt::Key_Space;
    // The high-speed box is hidden: Tab wraps round to the first stop.
    QTest::newRow("version") << Control::btVersion << -1 << Control::ePGMFileName << 0
                             << Qt::Key_Space;
    // Return presses the focused button too, as in the Win32 window.
    QTest::newRow("update, Return")
        << Control::btPGMLoad << 0 << Control::btVersion << 0 << Qt::Key_Return;
    QTest::newRow("version, Enter")
        << Control::btVersion << -1 << Control::ePGMFileName << 0 << Qt::Key_Enter;
  }

  void keyboardAfterACommand() {
    QFETCH(Control, button);
    QFETCH(int, fileBytesShort);
    QFETCH(Control, afterTab);
    QFETCH(int, boxesPerRun);
    QFETCH(Qt::Key, key);
    constexpr int kCode = 2;
    sim::ControllerModel model(Bootloader(kCode));
    sim::AttachController(4, model);
    QTemporaryDir dir;
    if (fileBytesShort >= 0) {
      std::vector<std::uint8_t> file = sim::MakeSampleImage(kCode);
      file.resize(file.size() - static_cast<std::size_t>(fileBytesShort));
      const QString path = dir.filePath(QStringLiteral("fw.VKR"));
      QVERIFY(WriteFile(path, file));
      w_->SetText(Control::ePGMFileName, path.toStdString());
    }
    w_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w_.get()));
    // Focus is set only this once. The second pass of the loop works only if the command gave the
    // focus back to the button by itself.
    W(button)->setFocus();
    for (int run = 1; run <= 2; ++run) {
      // A new attempt to open a port proves that the command ran, whether it went well or not. The
      // row with the damaged file must therefore get as far as a port before it fails.
      const std::size_t opensBefore = sim::OpenAttempts().size();
      QTest::keyClick(w_->windowHandle(), key);
      QVERIFY2(sim::OpenAttempts().size() > opensBefore, "the key ran no command");
      // The list is not cleared between runs: the failed update has 1 box after the first run and
      // 2 after the second.
      QCOMPARE(modal_->boxes.size(), static_cast<std::size_t>(boxesPerRun * run));
      // Once a box has gone, the window is active again (offscreen, no
      // window manager gives the activation back by itself).
      w_->activateWindow();
      QVERIFY(QTest::qWaitForWindowActive(w_.get()));
      QCOMPARE(QApplication::focusWidget(), W(button));
    }
    QTest::keyClick(w_->windowHandle(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), W(afterTab));
  }

  // A button's mnemonic runs its command with the focus in the port box,
  // and the focus ends on that button, as in the Win32 window: Space runs it
  // again. Keyboard only, from the focus the window opens with.
  void focusAfterAMnemonic_data() {
    QTest::addColumn<Qt::Key>("mnemonic");
    QTest::addColumn<Control>("button");
    QTest::addColumn<bool>("withFile");
    QTest::newRow("Alt+U") << Qt::Key_U << Control::btPGMLoad << true;
    QTest::newRow("Alt+V") << Qt::Key_V << Control::btVersion << false;
  }

  void focusAfterAMnemonic() {
    QFETCH(Qt::Key, mnemonic);
    QFETCH(Control, button);
    QFETCH(bool, withFile);
    constexpr int kCode = 2;
    sim::ControllerModel model(Bootloader(kCode));
    sim::AttachController(4, model);
    QTemporaryDir dir;
    w_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w_.get()));
    QWindow* window = w_->windowHandle();
    // The keys below count on this start: the path is typed into the box that already has the
    // focus, and Tab sets out from there.
    QCOMPARE(QApplication::focusWidget(), W(Control::ePGMFileName));
    // Alt+U needs a file name, since the Update button is disabled without one. Version needs
    // none.
    if (withFile) {
      const QString path = dir.filePath(QStringLiteral("fw.VKR"));
      QVERIFY(WriteFile(path, sim::MakeSampleImage(kCode)));
      QTest::keyClicks(FileBox(), path);
    }
    // Tab to the auto-detect box, untick it, Tab into the port box, name COM4.
    for (int i = 0; i < 8 && QApplication::focusWidget() != W(Control::cbAutoSelectCOMPort); ++i) {
      QTest::keyClick(window, Qt::Key_Tab);
    }
    QCOMPARE(QApplication::focusWidget(), W(Control::cbAutoSelectCOMPort));
    QTest::keyClick(window, Qt::Key_Space);
    QVERIFY(!Box(Control::cbAutoSelectCOMPort)->isChecked());
    QTest::keyClick(window, Qt::Key_Tab);
    QVERIFY(w_->HasFocus(Control::cbPort));
    // Selects the COM1 already in the box, so that COM4 replaces it and is not added to it.
    QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("COM4"));

    const std::size_t opensBefore = sim::OpenAttempts().size();
    QTest::keyClick(window, mnemonic, Qt::AltModifier);
    // A mnemonic animates the click: it lands from the event loop.
    QTRY_VERIFY(sim::OpenAttempts().size() > opensBefore);
    // Waited for before the focus is checked, because a disabled button cannot hold the focus.
    QTRY_VERIFY(W(button)->isEnabled());
    QCOMPARE(modal_->boxes.size(), std::size_t{0});
    QCOMPARE(QApplication::focusWidget(), W(button));

    const std::size_t opensAfterFirst = sim::OpenAttempts().size();
    QTest::keyClick(window, Qt::Key_Space);
    QVERIFY2(sim::OpenAttempts().size() > opensAfterFirst, "Space ran no command");
    QCOMPARE(QApplication::focusWidget(), W(button));
  }

  // Run alone at other screen densities (see CMakeLists.txt): the layout
  // and its fonts scale with the screen's logical dpi, and where Qt scales
  // the window itself the layout is not scaled twice.
  void layoutFollowsTheScreenDpi() {
    // Without the variables these are 96 and 1.0, so the test also holds in an ordinary run.
    const int dpi = static_cast<int>(EnvNumber("VELKOR_TEST_DPI", 96));
    const double scale = EnvNumber("VELKOR_TEST_SCALE", 1.0);
    QCOMPARE(qRound(w_->screen()->logicalDotsPerInch()), dpi);
    // At 144 dpi the window is 725 by 399: 483 * 1.5 is 724.5, rounded up, and 266 * 1.5 is 399.
    QCOMPARE(w_->size(), QSize(Scaled(483, dpi), Scaled(266, dpi)));
    // Measures the enlargement in device pixels, whoever did it. With 144 dpi and a pixel ratio of
    // 1 it is 725 / 483, about 1.501; with 96 dpi and a ratio of 2 it is exactly 2. Scaling by
    // both would miss the expected value. The tolerance takes up the rounding of the width.
    QVERIFY(std::abs(w_->width() * w_->devicePixelRatioF() / 483 - scale) < 0.01);
    for (const velkor::ControlLayout& c : velkor::kLayout) {
      QWidget* control = W(c.id);
      QCOMPARE(control->font().pixelSize(), Scaled(c.fontHeightPx, dpi));
      QCOMPARE(control->y(), Scaled(c.top, dpi));
      if (c.width == 0) {
        QVERIFY(control->x() <= Scaled(c.left, dpi));
        QVERIFY(control->width() >= control->sizeHint().width());
      } else if (c.kind != velkor::ControlKind::CheckBox) {
        QCOMPARE(control->geometry(), QRect(Scaled(c.left, dpi), Scaled(c.top, dpi),
                                            Scaled(c.width, dpi), Scaled(c.height, dpi)));
      }
    }
    // Double-clicks are judged in layout pixels: the file name box takes
    // its own, the background's toggle the high-speed box.
    QTest::mouseDClick(w_->windowHandle(), Qt::LeftButton, {},
                       QPoint(Scaled(200, dpi), Scaled(86, dpi)));
    // The point (200, 86) lies in the file name box, 98 to 389 across and 76 to 97 down, so the
    // window must not see this double-click as one on its background.
    QVERIFY(!w_->Surface().HighSpeedOption());
    QTest::mouseDClick(w_->windowHandle(), Qt::LeftButton, {},
                       QPoint(Scaled(8, dpi), Scaled(8, dpi)));
    QVERIFY(w_->Surface().HighSpeedOption());
  }

  void closingDuringAnUpdateLetsItFinish() {
    constexpr int kCode = 2;
    sim::ControllerModel model(Bootloader(kCode));
    sim::AttachController(2, model);
    const std::vector<std::uint8_t> file = sim::MakeSampleImage(kCode);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.VKR"));
    QVERIFY(WriteFile(path, file));
    w_->SetText(Control::ePGMFileName, path.toStdString());

    bool runningAtClose = false;
    bool closed = false;
    // From the close on: whether the window was in sight at every event
    // processing of the transfer, and the progress texts it showed.
    bool alwaysShown = true;
    QSet<QString> progressAfterClose;
    QSet<QString> titlesAfterClose;
    QTimer watch;
    connect(&watch, &QTimer::timeout, [&] {
      // Samples count only between the close and the end of the command; before and after that the
      // title and text are of no interest here.
      if (!closed || !w_->Loader().CommandRunning()) return;
      alwaysShown = alwaysShown && w_->isVisible();
      progressAfterClose.insert(Q(w_->Surface().StatusText()));
      titlesAfterClose.insert(w_->windowTitle());
    });
    // With an interval of 0 the timer fires whenever events are processed, also from inside the
    // running command. It is declared after the variables its handler refers to, and so is
    // destroyed before them.
    watch.start(0);
    // What the controller had when the window went.
    int blocksAtHide = -1;
    bool completedAtHide = false;
    HideSpy spy([&] {
      // Both values are compared with the model once the loop has ended: an equal block count
      // means that nothing was sent after the window went. The starting -1 matches no count, so a
      // hide that never comes fails the test.
      blocksAtHide = model.BlocksReceived(1);
      completedAtHide = model.Completed(1);
    });
    // The spy is destroyed before the window; Qt drops a destroyed filter object by itself.
    w_->installEventFilter(&spy);
    // The program's own event loop: the operator starts the update and
    // closes the window during its first event processing.
    QTimer::singleShot(0, w_.get(), [&] {
      // The close is queued before the click, because the click returns only when the update is
      // over. It therefore fires from the events the command processes while it runs.
      QTimer::singleShot(0, w_.get(), [&] {
        runningAtClose = w_->Loader().CommandRunning();
        w_->close();
        closed = true;
      });
      QTest::mouseClick(W(Control::btPGMLoad), Qt::LeftButton);
    });
    QTimer hang;  // a loop that never ends fails instead of hanging
    hang.setSingleShot(true);
    // Ends the loop with 1, which the comparison of exec() with 0 turns into a failure. A normal
    // end gives 0, when the last window has closed.
    connect(&hang, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    hang.start(30000);
    QCOMPARE(QApplication::exec(), 0);

    QCOMPARE(modal_->boxes.size(), std::size_t{0});
    QVERIFY(runningAtClose);
    QVERIFY(alwaysShown);
    // Also guards the check above: alwaysShown starts true and would pass without a single sample.
    // At least three different texts must have been seen after the close.
    QVERIFY2(progressAfterClose.size() > 2, "no live progress after the close");
    // A set with exactly this one entry means that the title was the same at every sample.
    QCOMPARE(titlesAfterClose, QSet<QString>{Q(velkor::kClosesAfterUpdateTitle)});
    QVERIFY(completedAtHide);
    QCOMPARE(blocksAtHide, model.BlocksReceived(1));
    QVERIFY(model.Image(1) == sim::ExpectedImage(file, kCode));
    QCOMPARE(w_->Surface().StatusText(), std::string(velkor::msg::UpdateComplete));
    QVERIFY(!w_->isVisible());
  }

  // A close during MC Version names that command in the title, and the
  // window goes once the version is shown.
  void closingDuringVersionSaysSoInTheTitle() {
    sim::ControllerModel model(Bootloader(2));
    sim::AttachController(3, model);
    QString titleAtClose;
    bool stillShown = false;
    QTimer::singleShot(0, w_.get(), [&] {
      QTimer::singleShot(0, w_.get(), [&] {
        // close() returns with the window still in sight and the command still running, so the
        // title is read at once, before the command can end and the window go.
        w_->close();
        titleAtClose = w_->windowTitle();
        stillShown = w_->isVisible() && w_->Loader().CommandRunning();
      });
      QTest::mouseClick(W(Control::btVersion), Qt::LeftButton);
    });
    QTimer hang;
    hang.setSingleShot(true);
    connect(&hang, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    hang.start(30000);
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(stillShown);
    QCOMPARE(titleAtClose, Q(velkor::kClosesAfterVersionTitle));
    // The model is in its bootloader, so this message stands in the status line where
    // versionThroughTheWindow gets a version number.
    QCOMPARE(w_->Surface().StatusText(), std::string(velkor::msg::BootloaderVersion));
    QVERIFY(!w_->isVisible());
  }

  // The window's icon is the picture of VelkorLoader.exe's icon, at each of
  // its sizes; the desktop entry installs the same files.
  void iconIsTheProgramFilesPicture() {
    QImageReader ico(QStringLiteral(VELKOR_WINDOWS_ICON));
    QCOMPARE(ico.imageCount(), 3);
    for (int i = 0; i < ico.imageCount(); ++i) {
      QVERIFY(ico.jumpToImage(i));
      // Both pictures are brought to one format, since images in different formats do not compare
      // equal even when they look the same.
      const QImage frame = ico.read().convertToFormat(QImage::Format_ARGB32);
      QVERIFY(!frame.isNull());
      const QImage shown =
          w_->windowIcon().pixmap(frame.size()).toImage().convertToFormat(QImage::Format_ARGB32);
      // QIcon does not enlarge a pixmap to the size asked for, so a size missing from the window's
      // icon shows up here as a smaller picture.
      QCOMPARE(shown.size(), frame.size());
      QVERIFY2(shown == frame,
               qPrintable(QStringLiteral("the %1 px icon differs").arg(frame.width())));
    }
  }
};

// Supplies main() with a QApplication and runs the slots. The class with Q_OBJECT is defined in
// this source file, so the generated moc code has to be included after it.
QTEST_MAIN(WindowTest)
#include "window_test.moc"
