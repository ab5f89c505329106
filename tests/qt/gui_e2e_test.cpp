// The window on the real POSIX serial layer: an update through the window
// against velkor-sim serving a controller on a pseudo-terminal as COM7.
// Only the link in a temporary config folder names COM7, and the port map
// is restricted to links, so no real device can be reached.
#include <QCheckBox>
#include <QComboBox>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "ModalWatcher.hpp"
#include "UpdateWindow.hpp"
#include "velkor/ControllerModel.hpp"
#include "velkor/PortDescriptor.hpp"
#include "velkor/PortNames.hpp"
#include "velkor/testing/EchoTiming.hpp"
#include "velkor/testing/Pty.hpp"
#include "velkor/testing/Wait.hpp"

using velkor::Control;
using velkor::qt::UpdateWindow;
using velkor::qt::testing::ModalWatcher;

namespace {

std::vector<std::uint8_t> ReadAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = f.readAll();
  return {bytes.begin(), bytes.end()};
}

// Starts velkor-sim linked as COM `port` in the config folder the test has
// set; what went wrong, or "" once COM `port` is its terminal and nothing else.
QString StartSim(QProcess& sim, int port, QStringList args) {
  args << QStringLiteral("--link") << QString::number(port);
  sim.start(QStringLiteral(VELKOR_SIM_PATH), args);
  if (!sim.waitForReadyRead(5000)) return QStringLiteral("velkor-sim printed no device");
  const QString slave = QString::fromLocal8Bit(sim.readLine()).trimmed();
  if (!slave.startsWith(QStringLiteral("/dev/pts/"))) return slave;
  if (!velkor::testing::WaitUntil(
          [&] { return velkor::posix::ResolveComPort(port).has_value(); })) {
    return QStringLiteral("COM%1 never resolved").arg(port);
  }
  const QString resolved =
      QFileInfo(QString::fromStdString(*velkor::posix::ResolveComPort(port))).canonicalFilePath();
  if (resolved != QFileInfo(slave).canonicalFilePath()) {
    return QStringLiteral("COM%1 is %2, not %3").arg(port).arg(resolved, slave);
  }
  return {};
}

void StopSim(QProcess& sim) {
  sim.terminate();
  if (!sim.waitForFinished(5000)) sim.kill();
  sim.waitForFinished(5000);
}

// The window's loader on the line: what it wrote and how it drove RTS.
class LineRecorder : public velkor::LoaderObserver {
 public:
  void OnEvent(const velkor::Event& event) override {
    if (auto step = velkor::testing::StepOf(event)) steps.push_back(*step);
  }
  std::vector<velkor::testing::LineStep> steps;
};

// Names COM `port` in the port box, with auto-detect off.
void NamePort(UpdateWindow& w, int port) {
  QWidget* autoDetect = w.Widget(Control::cbAutoSelectCOMPort);
  QTest::mouseClick(autoDetect, Qt::LeftButton, {}, QPoint(6, autoDetect->height() / 2));
  auto* box = static_cast<QComboBox*>(w.Widget(Control::cbPort));
  box->lineEdit()->clear();
  QTest::keyClicks(box->lineEdit(), QStringLiteral("COM%1").arg(port));
}

}  // namespace

class GuiEndToEnd : public QObject {
  Q_OBJECT

 private slots:
  // A reply wait sleeps on the port and the window's events together: a
  // click during it is handled, and the reply ends it long before its
  // deadline.
  void replyWaitWakesOnInputAndHandlesEvents() {
    velkor::testing::Pty pty;
    UpdateWindow w;
    w.SetPortDescriptors(&velkor::posix::PortDescriptor);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    velkor::SerialPort.SelectPort(pty.SlaveId());
    velkor::SerialPort.BaudRate = 9600;
    QVERIFY(velkor::SerialPort.Open());
    auto closePort = qScopeGuard([] { velkor::SerialPort.Close(); });
    QWidget* autoDetect = w.Widget(Control::cbAutoSelectCOMPort);
    bool clickedDuringWait = false;
    std::atomic<bool> clicked{false};
    QTimer::singleShot(50, &w, [&] {
      QTest::mouseClick(autoDetect, Qt::LeftButton, {}, QPoint(6, autoDetect->height() / 2));
      clickedDuringWait = !w.Surface().AutoDetect();
      clicked = true;
    });
    // The reply comes from outside the event loop, as a real line's does,
    // once the click is through: a busy machine may run the timer late.
    std::thread farEnd([&] {
      velkor::testing::WaitUntil([&] { return clicked.load(); }, std::chrono::seconds(20));
      pty.Send("12345678");
    });
    QElapsedTimer waited;
    waited.start();
    const bool answered = w.Loader().WaitResponse(8, 30.0f);
    const qint64 ms = waited.elapsed();
    farEnd.join();
    QVERIFY(answered);
    QVERIFY(clickedDuringWait);
    QVERIFY2(ms < 10000, "woken by the deadline, not by the reply");
  }

  // An unanswered wait ends on its deadline, not on a timer's slack. Each
  // deadline falls 8 ms before a half second of the monotonic clock, where a
  // coarse timer would round its wake-up to. Judged on the median of a
  // dozen: a loaded machine may wake the window late now and then.
  void unansweredWaitEndsOnItsDeadline() {
    constexpr int kWaits = 12;
    constexpr float kSeconds = 0.4f;
    constexpr std::int64_t kBeforeHalfSecondUs = 8000;
    constexpr std::int64_t kMaxLateUs = 1000;
    velkor::testing::Pty pty;
    UpdateWindow w;
    w.SetPortDescriptors(&velkor::posix::PortDescriptor);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    velkor::SerialPort.SelectPort(pty.SlaveId());
    velkor::SerialPort.BaudRate = 9600;
    QVERIFY(velkor::SerialPort.Open());
    auto closePort = qScopeGuard([] { velkor::SerialPort.Close(); });
    const auto waitUs = static_cast<std::int64_t>(kSeconds * 1e6);
    std::vector<std::int64_t> lateUs;
    for (int i = 0; i < kWaits; ++i) {
      const std::int64_t now = velkor::os::MonotonicMicros();
      constexpr std::int64_t kHalfSecondUs = 500'000;
      const std::int64_t nextHalf =
          (now + waitUs + kBeforeHalfSecondUs + kHalfSecondUs - 1) / kHalfSecondUs * kHalfSecondUs;
      std::this_thread::sleep_for(
          std::chrono::microseconds(nextHalf - kBeforeHalfSecondUs - waitUs - now));
      const std::int64_t begun = velkor::os::MonotonicMicros();
      QVERIFY(!w.Loader().WaitResponse(8, kSeconds));
      lateUs.push_back(velkor::os::MonotonicMicros() - begun - waitUs);
    }
    QString text;
    for (std::int64_t us : lateUs) text += QString::number(us) + QLatin1Char(' ');
    QVERIFY2(*std::min_element(lateUs.begin(), lateUs.end()) >= 0,
             qPrintable("ended early (us): " + text));
    std::nth_element(lateUs.begin(), lateUs.begin() + kWaits / 2, lateUs.end());
    QVERIFY2(lateUs[kWaits / 2] <= kMaxLateUs, qPrintable("late by (us): " + text));
  }

  void updateAgainstVelkorSim() {
    constexpr int kCode = 2;
    constexpr int kPort = 7;
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    qputenv("XDG_CONFIG_HOME", tmp.path().toLocal8Bit());
    qputenv("VELKOR_PORT_MAP", "links");

    const std::vector<std::uint8_t> file = velkor::sim::MakeSampleImage(kCode);
    const QString fwPath = tmp.filePath(QStringLiteral("fw.VKR"));
    {
      QFile f(fwPath);
      QVERIFY(f.open(QIODevice::WriteOnly));
      QCOMPARE(f.write(reinterpret_cast<const char*>(file.data()), qint64(file.size())),
               qint64(file.size()));
    }

    QProcess sim;
    const QString imageOut = tmp.filePath(QStringLiteral("image"));
    const auto stop = qScopeGuard([&] { StopSim(sim); });
    const QString simError = StartSim(sim, kPort,
                                      {QStringLiteral("--code"), QString::number(kCode),
                                       QStringLiteral("--image-out"), imageOut});
    QVERIFY2(simError.isEmpty(), qPrintable(simError));

    ModalWatcher modal;
    UpdateWindow w;
    // As the program does: reply waits sleep on the port and the events.
    w.SetPortDescriptors(&velkor::posix::PortDescriptor);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    NamePort(w, kPort);
    QVERIFY(!w.Surface().AutoDetect());
    QTest::keyClicks(w.Widget(Control::ePGMFileName), fwPath);
    QTest::mouseClick(w.Widget(Control::btPGMLoad), Qt::LeftButton);

    for (const auto& box : modal.boxes) qWarning() << box.title << box.text;
    QCOMPARE(modal.boxes.size(), std::size_t{0});
    QCOMPARE(w.Surface().StatusText(), std::string(velkor::msg::UpdateComplete));
    QCOMPARE(w.Surface().PortText(), std::string("COM7"));
    QTRY_VERIFY(QFileInfo::exists(imageOut));
    QTRY_VERIFY(ReadAll(imageOut) == velkor::sim::ExpectedImage(file, kCode));
  }

  // On an echoing line RTS drops once a command's echo is in, before the
  // controller answers 2 ms later: "I1." (unanswered by the application),
  // ":e1" CR in discovery and again for the version. The line's bytes come
  // in a millisecond late, as through a USB adapter, so the echo is not yet
  // in when the write returns. Judged on the window's events against
  // velkor-sim's stamped writes.
  void mcVersionDropsRtsOnceTheEchoIsIn() {
    constexpr int kPort = 8;
    constexpr std::size_t kCommands = 3;
    constexpr std::int64_t kMaxGapUs = 1000;
    // The typical drop is judged (fewer than half may come late): a loaded
    // machine, a virtual one above all, now and then wakes a process a few
    // milliseconds after its input came, while a window that waits for the
    // reply is late on nearly every drop.
    constexpr std::size_t kClicks = 4;
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    qputenv("XDG_CONFIG_HOME", tmp.path().toLocal8Bit());
    qputenv("VELKOR_PORT_MAP", "links");

    QProcess sim;
    const QString sent = tmp.filePath(QStringLiteral("sent.log"));
    const auto stop = qScopeGuard([&] { StopSim(sim); });
    const QString simError = StartSim(
        sim, kPort,
        {QStringLiteral("--code"), QStringLiteral("2"), QStringLiteral("--application"),
         QStringLiteral("--echo"), QStringLiteral("--wire-paced"), QStringLiteral("--latency"),
         QStringLiteral("1000"), QStringLiteral("--reply-delay"), QStringLiteral("2000"),
         QStringLiteral("--sent-out"), sent});
    QVERIFY2(simError.isEmpty(), qPrintable(simError));

    ModalWatcher modal(200);
    UpdateWindow w;
    w.SetPortDescriptors(&velkor::posix::PortDescriptor);
    LineRecorder line;
    w.Loader().SetObserver(&line);
    const auto detach = qScopeGuard([&] { w.Loader().SetObserver(nullptr); });
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    NamePort(w, kPort);

    for (std::size_t click = 1; click <= kClicks; ++click) {
      QTest::mouseClick(w.Widget(Control::btVersion), Qt::LeftButton);
      for (const auto& box : modal.boxes) qWarning() << box.title << box.text;
      QCOMPARE(modal.boxes.size(), std::size_t{0});
      QCOMPARE(w.Surface().StatusText(), std::string("2.15.02"));
    }
    // velkor-sim notes each write just after making it.
    std::vector<velkor::testing::EchoDrop> drops;
    velkor::testing::WaitUntil([&] {
      drops =
          velkor::testing::EchoDrops(line.steps, velkor::testing::ReadSentLog(sent.toStdString()));
      return drops.size() == kClicks * kCommands &&
             std::all_of(drops.begin(), drops.end(), [](const auto& d) { return d.GapUs(); });
    });
    const std::string text = velkor::testing::DropsText(drops);
    QVERIFY2(drops.size() == kClicks * kCommands, text.c_str());
    std::size_t late = 0;
    for (const auto& d : drops) {
      QVERIFY2(d.GapUs(), text.c_str());
      // RTS cannot drop on an echo that has not been sent yet.
      QVERIFY2(*d.GapUs() >= 0, text.c_str());
      if (*d.GapUs() > kMaxGapUs) ++late;
    }
    QVERIFY2(2 * late < drops.size(),
             ("RTS dropped more than 1 ms after the echo: " + text).c_str());
  }
};

QTEST_MAIN(GuiEndToEnd)
#include "gui_e2e_test.moc"
