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
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "ModalWatcher.hpp"
#include "UpdateWindow.hpp"
#include "velkor/ControllerModel.hpp"
#include "velkor/PortDescriptor.hpp"
#include "velkor/PortNames.hpp"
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
    sim.start(QStringLiteral(VELKOR_SIM_PATH),
              {QStringLiteral("--link"), QString::number(kPort), QStringLiteral("--code"),
               QString::number(kCode), QStringLiteral("--image-out"), imageOut});
    const auto stop = qScopeGuard([&] {
      sim.terminate();
      if (!sim.waitForFinished(5000)) sim.kill();
      sim.waitForFinished(5000);
    });
    QVERIFY2(sim.waitForReadyRead(5000), "velkor-sim printed no device");
    const QString slave = QString::fromLocal8Bit(sim.readLine()).trimmed();
    QVERIFY2(slave.startsWith(QStringLiteral("/dev/pts/")), qPrintable(slave));
    // COM7 must be the simulator's terminal and nothing else.
    QTRY_VERIFY(velkor::posix::ResolveComPort(kPort).has_value());
    QCOMPARE(QFileInfo(QString::fromStdString(*velkor::posix::ResolveComPort(kPort)))
                 .canonicalFilePath(),
             QFileInfo(slave).canonicalFilePath());

    ModalWatcher modal;
    UpdateWindow w;
    // As the program does: reply waits sleep on the port and the events.
    w.SetPortDescriptors(&velkor::posix::PortDescriptor);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QWidget* autoDetect = w.Widget(Control::cbAutoSelectCOMPort);
    QTest::mouseClick(autoDetect, Qt::LeftButton, {}, QPoint(6, autoDetect->height() / 2));
    QVERIFY(!w.Surface().AutoDetect());
    auto* port = static_cast<QComboBox*>(w.Widget(Control::cbPort));
    port->lineEdit()->clear();
    QTest::keyClicks(port->lineEdit(), QStringLiteral("COM%1").arg(kPort));
    QTest::keyClicks(w.Widget(Control::ePGMFileName), fwPath);
    QTest::mouseClick(w.Widget(Control::btPGMLoad), Qt::LeftButton);

    for (const auto& box : modal.boxes) qWarning() << box.title << box.text;
    QCOMPARE(modal.boxes.size(), std::size_t{0});
    QCOMPARE(w.Surface().StatusText(), std::string(velkor::msg::UpdateComplete));
    QCOMPARE(w.Surface().PortText(), std::string("COM7"));
    QTRY_VERIFY(QFileInfo::exists(imageOut));
    QTRY_VERIFY(ReadAll(imageOut) == velkor::sim::ExpectedImage(file, kCode));
  }
};

QTEST_MAIN(GuiEndToEnd)
#include "gui_e2e_test.moc"
