/*
 * Tests the driver factory and the two device drivers, serial port and socket, through the same
 * calls a caller makes: set the port text, open, use the device, clear, close. The port text
 * carries both the address and, as query items, the line settings or connect timeout, and it is
 * only parsed at open(), so errors appear there and a new text clears them. The device lives in
 * the driver's own thread, so every read, write or wait on it goes through runOnDeviceThread.
 * Serial tests use a pseudo-terminal pair and skip where none can be made; socket tests use
 * loopback listeners.
 */
#include <QtTest>

#include "devicedriver.h"
#include "ptypair.h"
#include "scriptedpeer.h"
#include "serialportdriver.h"
#include "socketdriver.h"

#include <QNetworkProxy>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Waits until the descriptor has input, without taking any of it.
bool hasInput(int fd, int timeoutMs)
{
    // poll only reports readiness, so the kernel's queue can be checked apart from what Qt has
    // already buffered; it is true only if poll returned a ready descriptor with POLLIN set, and
    // false on timeout or error.
    pollfd pfd{fd, POLLIN, 0};
    return ::poll(&pfd, 1, timeoutMs) > 0 && (pfd.revents & POLLIN);
}

} // namespace

// Each data slot feeds rows to the slot of the same name; QtTest runs the slots in declaration
// order.
class tst_DeviceDriver : public QObject
{
    Q_OBJECT

private slots:
    void create_data();
    void create();
    void metaObjects();
    void defaults();
    void serialPortName_data();
    void serialPortName();
    void serialBadLineSetting_data();
    void serialBadLineSetting();
    void serialLineSettings_data();
    void serialLineSettings();
    void serialOpenClose_data();
    void serialOpenClose();
    void serialOpenMissingPort();
    void serialClear();
    void serialPortInUse();
    void serialAvailablePorts();
    void socketOpen_data();
    void socketOpen();
    void socketBadAddress_data();
    void socketBadAddress();
    void socketRefused();
    void socketConnectTimeout_data();
    void socketConnectTimeout();
    void socketProxy();
    void socketClear();
    void socketAvailablePorts();
};

void tst_DeviceDriver::create_data()
{
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<bool>("socket");

    QTest::newRow("socks://10.0.0.5:502") << QUrl(QStringLiteral("socks://10.0.0.5:502")) << true;
    QTest::newRow("socks:") << QUrl(QStringLiteral("socks:")) << true;
    QTest::newRow("tcp://10.0.0.5:502") << QUrl(QStringLiteral("tcp://10.0.0.5:502")) << false;
    QTest::newRow("serial:COM3") << QUrl(QStringLiteral("serial:COM3")) << false;
    QTest::newRow("COM3") << QUrl(QStringLiteral("COM3")) << false;
    QTest::newRow("empty") << QUrl() << false;
}

void tst_DeviceDriver::create()
{
    QFETCH(QUrl, url);
    QFETCH(bool, socket);

    QObject parent;
    DeviceDriver *driver = DeviceDriver::create(url, &parent);
    QVERIFY(driver);
    QCOMPARE(driver->parent(), &parent);
    // Both casts are checked so that the driver is exactly one of the two kinds for each row.
    QCOMPARE(dynamic_cast<SocketDriver *>(driver) != nullptr, socket);
    QCOMPARE(dynamic_cast<SerialPortDriver *>(driver) != nullptr, !socket);
    // The caller sets both; the factory only chooses.
    QCOMPARE(driver->url(), QUrl());
    QCOMPARE(driver->portName(), QString());
    QVERIFY(!driver->isOpen());
    // A QPointer turns null when its object is destroyed, which lets the test see the device go
    // with the driver.
    QPointer<QIODevice> device = driver->device();
    // The device lives in the driver's own thread, so it cannot be the driver's child; the
    // driver owns it all the same.
    QVERIFY(device->thread() != QThread::currentThread());
    delete driver;
    QVERIFY(device.isNull()); // the driver owns its device
}

void tst_DeviceDriver::metaObjects()
{
    SerialPortDriver serial;
    SocketDriver socket;
    QCOMPARE(serial.metaObject()->className(), "SerialPortDriver");
    QCOMPARE(serial.metaObject()->superClass()->className(), "DeviceDriver");
    // The socket driver has no meta-object of its own.
    QCOMPARE(socket.metaObject()->className(), "DeviceDriver");
    const QMetaObject &base = DeviceDriver::staticMetaObject;
    // Equal counts with QObject mean the base class declares no signals, slots or properties of
    // its own.
    QCOMPARE(base.methodCount(), QObject::staticMetaObject.methodCount());
    QCOMPARE(base.propertyCount(), QObject::staticMetaObject.propertyCount());
    // The mutex base is reachable through the meta-object system too.
    DeviceDriver *driver = &serial;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // qt_metacast returns the address of the mutex base inside the object, so it must equal the
    // static_cast of the same pointer; the class name differs between Qt 5 and Qt 6, hence the
    // version check.
    QCOMPARE(driver->qt_metacast("QRecursiveMutex"),
             static_cast<void *>(static_cast<QRecursiveMutex *>(driver)));
#else
    QCOMPARE(driver->qt_metacast("QMutex"), static_cast<void *>(static_cast<QMutex *>(driver)));
#endif
    QVERIFY(qobject_cast<SerialPortDriver *>(driver));
}

void tst_DeviceDriver::defaults()
{
    // Both kinds start with 100, 300 and 50 ms, so the defaults come from the shared base rather
    // than from either driver.
    for (DeviceDriver *driver :
         std::initializer_list<DeviceDriver *>{new SerialPortDriver, new SocketDriver}) {
        QCOMPARE(driver->writeTimeouts(), 100);
        QCOMPARE(driver->readTimeouts(), 300);
        QCOMPARE(driver->readIntervalTimeouts(), 50);
        // Stored as given, unchecked.
        driver->setReadTimeouts(-7);
        QCOMPARE(driver->readTimeouts(), -7);
        const QUrl url(QStringLiteral("socks://127.0.0.1:502"));
        driver->setUrl(url);
        QCOMPARE(driver->url(), url);
        QCOMPARE(driver->portName(), QString()); // the url is not read
        delete driver;
    }
}

// The port text may carry a query: "/dev/ttyUSB0?baudrate=19200" gives the name "ttyUSB0" and
// 19200 baud, while a query without baudrate, such as parity=even, leaves the speed at 115200.
void tst_DeviceDriver::serialPortName_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("portName");
    QTest::addColumn<int>("baudRate");

    QTest::newRow("COM3") << "COM3"
                          << "COM3" << 115200;
    QTest::newRow("COM3?baudrate=9600") << "COM3?baudrate=9600"
                                        << "COM3" << 9600;
    QTest::newRow("ttyUSB0?baudrate=19200") << "/dev/ttyUSB0?baudrate=19200"
                                            << "ttyUSB0" << 19200;
    QTest::newRow("other query item") << "COM3?parity=even"
                                      << "COM3" << 115200;
}

void tst_DeviceDriver::serialPortName()
{
    QFETCH(QString, text);
    QFETCH(QString, portName);
    QFETCH(int, baudRate);

    SerialPortDriver driver;
    driver.setPortName(text);
    QCOMPARE(driver.portName(), portName);
    auto *port = qobject_cast<QSerialPort *>(driver.device());
    QVERIFY(port);
    // The rate is set for both directions at once, so input and output must agree.
    QCOMPARE(port->baudRate(QSerialPort::Input), baudRate);
    QCOMPARE(port->baudRate(QSerialPort::Output), baudRate);
}

// Each row gives one item a value the driver must refuse: a baud rate that is not a positive whole
// number, an unknown parity or flow control name, data bits outside what the port offers, or stop
// bits other than those it knows.
void tst_DeviceDriver::serialBadLineSetting_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::newRow("baud rate fast") << "baudrate"
                                    << "fast";
    QTest::newRow("baud rate 0") << "baudrate"
                                 << "0";
    QTest::newRow("baud rate -9600") << "baudrate"
                                     << "-9600";
    QTest::newRow("baud rate 9600baud") << "baudrate"
                                        << "9600baud";
    QTest::newRow("baud rate empty") << "baudrate"
                                     << "";
    QTest::newRow("parity evn") << "parity"
                                << "evn";
    QTest::newRow("parity empty") << "parity"
                                  << "";
    QTest::newRow("data bits 9") << "databits"
                                 << "9";
    QTest::newRow("data bits 4") << "databits"
                                 << "4";
    QTest::newRow("stop bits 1.5") << "stopbits"
                                   << "1.5";
    QTest::newRow("stop bits 0") << "stopbits"
                                 << "0";
    QTest::newRow("flow control rtscts") << "flowcontrol"
                                         << "rtscts";
}

void tst_DeviceDriver::serialBadLineSetting()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    PtyPair pty;
    if (!pty.isValid())
        QSKIP(qPrintable(pty.errorString()));

    // Nothing is opened on a line set up otherwise than the text says.
    SerialPortDriver driver;
    // The port text is the slave path followed by a single query item, for example "…?parity=evn".
    driver.setPortName(pty.slavePath() + QLatin1Char('?') + key + QLatin1Char('=') + value);
    QVERIFY(!driver.open());
    QVERIFY(!driver.isOpen());
    // The error quotes the refused value; for every key but baudrate it also names the key.
    QVERIFY2(driver.errorString().contains(QLatin1Char('"') + value + QLatin1Char('"')),
             qPrintable(driver.errorString()));
    if (key != QLatin1String("baudrate"))
        QVERIFY2(driver.errorString().contains(key), qPrintable(driver.errorString()));

    // A good port text afterwards clears the complaint.
    driver.setPortName(pty.slavePath() + QStringLiteral("?baudrate=9600"));
    QVERIFY2(driver.open(), qPrintable(driver.errorString()));
    // An empty value would be contained in any string, so for that row the test looks for the
    // quoted empty pair instead.
    QVERIFY(!driver.errorString().contains(value.isEmpty() ? QStringLiteral("\"\"") : value));
}

void tst_DeviceDriver::serialLineSettings_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<QString>("flow"); // none, hardware, software

    // An empty query gives the defaults 8N1 without flow control; parity names are read regardless
    // of case, as "SPACE" shows.
    QTest::newRow("none given: 8N1, no flow control")
        << "" << int(QSerialPort::Data8) << int(QSerialPort::NoParity) << 1 << "none";
    QTest::newRow("7E1") << "?baudrate=9600&databits=7&parity=even&stopbits=1"
                         << int(QSerialPort::Data7) << int(QSerialPort::EvenParity) << 1 << "none";
    QTest::newRow("8O2") << "?parity=odd&stopbits=2" << int(QSerialPort::Data8)
                         << int(QSerialPort::OddParity) << 2 << "none";
    QTest::newRow("5 bits") << "?databits=5" << int(QSerialPort::Data5)
                            << int(QSerialPort::NoParity) << 1 << "none";
    QTest::newRow("6 bits, mark") << "?databits=6&parity=mark" << int(QSerialPort::Data6)
                                  << int(QSerialPort::MarkParity) << 1 << "none";
    QTest::newRow("space, upper case") << "?parity=SPACE" << int(QSerialPort::Data8)
                                       << int(QSerialPort::SpaceParity) << 1 << "none";
    QTest::newRow("hardware flow") << "?flowcontrol=hardware&stopbits=2" << int(QSerialPort::Data8)
                                   << int(QSerialPort::NoParity) << 2 << "hardware";
    QTest::newRow("software flow") << "?flowcontrol=software" << int(QSerialPort::Data8)
                                   << int(QSerialPort::NoParity) << 1 << "software";
}

// Stop bits and flow control are read back from the terminal itself: what the kernel applies,
// not what Qt stored. A pseudo-terminal forces 8 bits without parity whatever it is asked, so
// those two are read from the port.
void tst_DeviceDriver::serialLineSettings()
{
    QFETCH(QString, query);
    QFETCH(int, dataBits);
    QFETCH(int, parity);
    QFETCH(int, stopBits);
    QFETCH(QString, flow);
    PtyPair pty;
    if (!pty.isValid())
        QSKIP(qPrintable(pty.errorString()));

    SerialPortDriver driver;
    // Another setting first: an address without an item goes back to the default.
    driver.setPortName(pty.slavePath()
                       + QStringLiteral("?databits=7&parity=odd&stopbits=2&flowcontrol=software"));
    driver.setPortName(pty.slavePath() + query);
    QVERIFY2(driver.open(), qPrintable(driver.errorString()));
    auto *port = qobject_cast<QSerialPort *>(driver.device());
    QVERIFY(port);
    int appliedBits = 0;
    int appliedParity = 0;
    // Data bits and parity are read on the device thread, where the port lives; the comparisons
    // right after rely on the lambda having run by the time runOnDeviceThread returns.
    driver.runOnDeviceThread([&]() {
        appliedBits = port->dataBits();
        appliedParity = port->parity();
    });
    QCOMPARE(appliedBits, dataBits);
    QCOMPARE(appliedParity, parity);

    termios tio;
    // tcgetattr reads the terminal's settings from the descriptor: CSTOPB set means two stop bits,
    // CRTSCTS means hardware flow, and software flow needs both IXON and IXOFF.
    QCOMPARE(::tcgetattr(int(port->handle()), &tio), 0);
    QCOMPARE((tio.c_cflag & CSTOPB) ? 2 : 1, stopBits);
    const bool hardware = tio.c_cflag & CRTSCTS;
    const bool software = (tio.c_iflag & IXON) && (tio.c_iflag & IXOFF);
    QCOMPARE(QString(hardware ? "hardware" : software ? "software" : "none"), flow);
}

void tst_DeviceDriver::serialOpenClose_data()
{
    QTest::addColumn<QString>("query");
    // One row opens at the default speed, the other with an explicit rate, since the speed item
    // takes a separate parsing path.
    QTest::newRow("default speed") << "";
    QTest::newRow("9600") << "?baudrate=9600";
}

void tst_DeviceDriver::serialOpenClose()
{
    QFETCH(QString, query);
    PtyPair pty;
    if (!pty.isValid())
        QSKIP(qPrintable(pty.errorString()));

    SerialPortDriver driver;
    QVERIFY(!driver.isOpen());
    driver.setPortName(pty.slavePath() + query);
    QVERIFY2(driver.open(), qPrintable(driver.errorString()));
    QVERIFY(driver.isOpen());
    QVERIFY(driver.device()->isOpen());
    QCOMPARE(driver.device()->openMode(), QIODevice::ReadWrite);

    // Bytes go both ways through the opened port, written where the device lives.
    bool written = false;
    // The write and the wait for it both happen on the device thread; the bytes are then read from
    // the other side of the pseudo-terminal.
    driver.runOnDeviceThread([&]() {
        written = driver.device()->write("\x01\x02", 2) == 2
            && driver.device()->waitForBytesWritten(5000);
    });
    QVERIFY(written);
    QCOMPARE(pty.read(2), QByteArray("\x01\x02", 2));

    // Closing and opening again must work on the same driver, with the same port text.
    driver.close();
    QVERIFY(!driver.isOpen());
    QVERIFY2(driver.open(), qPrintable(driver.errorString())); // and again
}

void tst_DeviceDriver::serialOpenMissingPort()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SerialPortDriver driver;
    // A name inside a fresh temporary directory cannot exist, so open must fail and give a reason.
    driver.setPortName(dir.filePath(QStringLiteral("no-such-port")));
    QVERIFY(!driver.open());
    QVERIFY(!driver.isOpen());
    QVERIFY(!driver.errorString().isEmpty());
}

void tst_DeviceDriver::serialClear()
{
    PtyPair pty;
    if (!pty.isValid())
        QSKIP(qPrintable(pty.errorString()));
    SerialPortDriver driver;
    // Clearing a closed driver must neither fail nor leave an error behind.
    driver.clear(); // closed: nothing to do, nothing to complain about
    driver.setPortName(pty.slavePath());
    QVERIFY2(driver.open(), qPrintable(driver.errorString()));
    auto *port = qobject_cast<QSerialPort *>(driver.device());
    QVERIFY(port);

    // The port lives in the driver's thread: it is read and waited on there.
    const auto waitForReadyRead = [&]() {
        bool ready = false;
        driver.runOnDeviceThread([&]() { ready = port->waitForReadyRead(5000); });
        return ready;
    };

    // Some input already in Qt's buffer, more still waiting in the kernel's queue.
    QVERIFY(pty.write("stale"));
    QVERIFY(waitForReadyRead());
    QVERIFY(port->bytesAvailable() > 0);
    QVERIFY(pty.write("older"));
    QVERIFY(hasInput(port->handle(), 5000));

    driver.clear();
    QCOMPARE(port->bytesAvailable(), qint64(0));
    // A 100 ms poll that finds nothing shows the kernel's queue was flushed, not just Qt's buffer.
    QVERIFY(!hasInput(port->handle(), 100));

    // Input that arrives afterwards is kept.
    QVERIFY(pty.write("fresh"));
    QByteArray fresh;
    // Input may arrive in pieces, so reads repeat until five bytes are in, at most 50 times, and
    // stop if a wait times out.
    for (int i = 0; i < 50 && fresh.size() < 5 && waitForReadyRead(); ++i)
        driver.runOnDeviceThread([&]() { fresh += port->readAll(); });
    QCOMPARE(fresh, QByteArray("fresh"));
}

void tst_DeviceDriver::serialPortInUse()
{
    // A port that another program holds is told as such, not as a permission problem.
    PtyPair pty;
    if (!pty.isValid())
        QSKIP(qPrintable(pty.errorString()));
    SerialPortDriver holder;
    holder.setPortName(pty.slavePath());
    QVERIFY2(holder.open(), qPrintable(holder.errorString()));
    SerialPortDriver second;
    second.setPortName(pty.slavePath());
    // Some systems let two programs hold a pseudo-terminal at once; there the message cannot be
    // checked, so the test skips.
    if (second.open())
        QSKIP("this system lets a second program open a held port");
    QVERIFY2(second.errorString().contains(QStringLiteral("in use by another program")),
             qPrintable(second.errorString()));
    holder.close();
    QVERIFY2(second.open(), qPrintable(second.errorString())); // and free once let go
    // After a successful open the error is either empty or no longer speaks of the port being in
    // use.
    QVERIFY(second.errorString().isEmpty()
            || !second.errorString().contains(QStringLiteral("in use")));
}

void tst_DeviceDriver::serialAvailablePorts()
{
    QStringList names;
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports)
        names.append(info.portName());
    // The driver's list must hold the same names in the same order as QSerialPortInfo gives them.
    QCOMPARE(SerialPortDriver().avaliablePorts(), names);
}

void tst_DeviceDriver::socketOpen_data()
{
    QTest::addColumn<QString>("form");
    // %1 takes the listener's port; the tcp row shows that a path and a query after the port are
    // ignored.
    QTest::newRow("host:port") << "127.0.0.1:%1";
    QTest::newRow("socks url") << "socks://127.0.0.1:%1";
    QTest::newRow("tcp url with path") << "tcp://localhost:%1/ignored?x=1";
}

void tst_DeviceDriver::socketOpen()
{
    QFETCH(QString, form);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));

    SocketDriver driver;
    const QString text = form.arg(server.serverPort());
    driver.setPortName(text);
    // The text is kept as given; only open() reads the host and port out of it.
    QCOMPARE(driver.portName(), text); // stored as given, read at open()
    QVERIFY(!driver.isOpen());
    QVERIFY2(driver.open(), qPrintable(driver.errorString()));
    QVERIFY(driver.isOpen());
    QVERIFY(server.waitForNewConnection(5000));
    auto *socket = qobject_cast<QTcpSocket *>(driver.device());
    QVERIFY(socket);
    QCOMPARE(socket->peerPort(), server.serverPort());
    QCOMPARE(socket->openMode(), QIODevice::ReadWrite);

    driver.close();
    QVERIFY(!driver.isOpen());
    // A second open after close must make a new connection to the same listener.
    QVERIFY2(driver.open(), qPrintable(driver.errorString())); // a fresh connection
    QVERIFY(driver.isOpen());
}

void tst_DeviceDriver::socketBadAddress_data()
{
    QTest::addColumn<QString>("text");
    // Each text lacks a usable host or port; port 0 counts as no port.
    QTest::newRow("empty") << "";
    QTest::newRow("host without port") << "127.0.0.1";
    QTest::newRow("url without port") << "socks://127.0.0.1";
    QTest::newRow("port without host") << ":502";
    QTest::newRow("url without host") << "socks://:502";
    QTest::newRow("port 0") << "127.0.0.1:0";
}

void tst_DeviceDriver::socketBadAddress()
{
    QFETCH(QString, text);
    SocketDriver driver;
    driver.setPortName(text);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!driver.open());
    // "At once" against the 30 s a connection attempt may take: a bound no load can reach.
    QVERIFY(timer.elapsed() < 10000);
    QVERIFY(!driver.isOpen());
    QVERIFY2(driver.errorString().contains(QLatin1Char('"') + text + QLatin1Char('"')),
             qPrintable(driver.errorString()));

    // A new port text alone, without opening, drops the complaint about the old one.
    driver.setPortName(QStringLiteral("127.0.0.1:502"));
    QVERIFY(!driver.errorString().contains(QLatin1Char('"') + text + QLatin1Char('"')));
}

void tst_DeviceDriver::socketRefused()
{
    // A port that was just free: nobody listens there.
    quint16 port = 0;
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        port = server.serverPort();
    }
    SocketDriver driver;
    driver.setPortName(QStringLiteral("127.0.0.1:%1").arg(port));
    QVERIFY(!driver.open());
    QVERIFY(!driver.isOpen()); // a failed connection does not leave the device open
    QVERIFY(!driver.errorString().isEmpty());
}

void tst_DeviceDriver::socketConnectTimeout_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("valid");
    QTest::newRow("300 ms") << "?connecttimeout=300" << true;
    QTest::newRow("not a number") << "?connecttimeout=soon" << false;
    QTest::newRow("zero") << "?connecttimeout=0" << false;
    QTest::newRow("negative") << "?connecttimeout=-5" << false;
}

void tst_DeviceDriver::socketConnectTimeout()
{
    // A listener whose queue of pending connections is full lets further connection attempts
    // hang; the address's connect timeout ends them instead of the 30 s default.
    QFETCH(QString, query);
    QFETCH(bool, valid);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(listener >= 0);
    // The scope guard closes the raw listener on every way out, including a failed check that
    // returns early.
    const auto closeListener = qScopeGuard([listener]() { ::close(listener); });
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address has port 0, so the kernel picks one; getsockname reads back which port it chose.
    QVERIFY(::bind(listener, reinterpret_cast<sockaddr *>(&address), length) == 0);
    // A backlog of 0 asks for the smallest queue the kernel allows, so a few unaccepted
    // connections fill it.
    QVERIFY(::listen(listener, 0) == 0);
    QVERIFY(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0);
    const QString hostPort = QStringLiteral("127.0.0.1:%1").arg(ntohs(address.sin_port));
    // Fill the queue: connections the listener never accepts.
    std::vector<std::unique_ptr<QTcpSocket>> fillers;
    for (int i = 0; i < 4; ++i) {
        fillers.emplace_back(new QTcpSocket);
        fillers.back()->connectToHost(QHostAddress::LocalHost, ntohs(address.sin_port));
        // The result is not checked: some fillers connect into the queue, the rest just hang, and
        // either way the queue ends up full.
        fillers.back()->waitForConnected(200);
    }

    SocketDriver driver;
    driver.setPortName(QStringLiteral("socks://") + hostPort + query);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!driver.open());
    QVERIFY(!driver.isOpen());
    // A valid timeout ends the attempt with a timeout error; zero, negative or non-numeric values
    // are refused with a message naming the connect timeout.
    if (valid) {
        // Far below the default, whatever the load: the timeout given was used.
        QVERIFY2(timer.elapsed() < 20000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY2(driver.errorString().contains(QStringLiteral("timed out"), Qt::CaseInsensitive),
                 qPrintable(driver.errorString()));
    } else {
        QVERIFY2(driver.errorString().contains(QStringLiteral("connect timeout")),
                 qPrintable(driver.errorString()));
    }
}

void tst_DeviceDriver::socketProxy()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    quint16 closedPort = 0;
    {
        QTcpServer gone;
        QVERIFY(gone.listen(QHostAddress::LocalHost));
        closedPort = gone.serverPort();
    }
    // The proxy points at a port nobody listens on, so any connection routed through it fails.
    const QNetworkProxy nowhere(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), closedPort);
    SocketDriver driver;
    driver.setPortName(QStringLiteral("127.0.0.1:%1").arg(server.serverPort()));
    // The device exists before the first open and is the same object across every open below,
    // which is why the pointer can be used throughout.
    auto *socket = qobject_cast<QTcpSocket *>(driver.device());
    QVERIFY(socket);

    // Without proxy settings the connection is direct, and the socket says so.
    QVERIFY2(driver.open(), qPrintable(driver.errorString()));
    QCOMPARE(socket->proxy().type(), QNetworkProxy::NoProxy);
    driver.close();

    // An application proxy does not apply to loopback addresses (Qt's own rule), and the
    // driver resolves the proxy as Qt does: still a direct connection.
    QNetworkProxy::setApplicationProxy(nowhere);
    // The proxy type is read before the application proxy is reset, and the checks come after the
    // reset, so a failure cannot leave the global proxy set for later tests.
    const bool opened = driver.open();
    const QNetworkProxy::ProxyType pinned = socket->proxy().type();
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    QVERIFY(opened);
    QCOMPARE(pinned, QNetworkProxy::NoProxy);
    driver.close();

    // A proxy set on the socket itself is left as it is.
    driver.runOnDeviceThread([&]() { socket->setProxy(nowhere); });
    QVERIFY(!driver.open());
    QCOMPARE(socket->proxy(), nowhere);
    // Going back to DefaultProxy lets the driver resolve the proxy again, and for loopback that is
    // a direct connection.
    driver.runOnDeviceThread([&]() { socket->setProxy(QNetworkProxy::DefaultProxy); });
    QVERIFY2(driver.open(), qPrintable(driver.errorString()));
    QCOMPARE(socket->proxy().type(), QNetworkProxy::NoProxy);
}

void tst_DeviceDriver::socketClear()
{
    // Input left from an earlier exchange is dropped before the next request, as on a
    // serial line, so a late reply cannot pass for the answer to the next request.
    ScriptedPeer peer(1, {ScriptedPeer::Answer::reply("late reply")});
    QVERIFY(peer.isListening());
    SocketDriver driver;
    driver.clear(); // closed: nothing to do
    driver.setPortName(peer.address());
    QVERIFY2(driver.open(), qPrintable(driver.errorString()));
    auto *socket = qobject_cast<QTcpSocket *>(driver.device());
    QVERIFY(socket);
    bool written = false;
    // Writing "?" makes the peer send its scripted reply; hasInput then confirms the reply has
    // reached the kernel before clear runs.
    driver.runOnDeviceThread(
        [&]() { written = socket->write("?") == 1 && socket->waitForBytesWritten(5000); });
    QVERIFY(written);
    QVERIFY(hasInput(int(socket->socketDescriptor()), 5000));

    // Clear drops the pending reply from both Qt's buffer and the kernel's queue, yet the
    // connection stays open and connected.
    driver.clear();
    QCOMPARE(socket->bytesAvailable(), qint64(0));
    QVERIFY(!hasInput(int(socket->socketDescriptor()), 100));
    QVERIFY(driver.isOpen());
    QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
}

void tst_DeviceDriver::socketAvailablePorts()
{
    // A socket has no ports to list, so the list is empty.
    QCOMPARE(SocketDriver().avaliablePorts(), QStringList());
}

// Runs the tests under a QCoreApplication, without any GUI.
QTEST_GUILESS_MAIN(tst_DeviceDriver)
#include "tst_devicedriver.moc"
