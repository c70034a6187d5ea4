/*
 * Qt Test suite that drives a ModulePage against a Simulator running in the same process, reached
 * over loopback TCP or a pseudo-terminal. init() builds a fresh simulator and a shown page for
 * every test, and cleanup() destroys the page before the simulator. Most tests go through
 * connectPage(), which waits for the search to end and selects a module, and then read the page's
 * widgets back as text through the helpers in the anonymous namespace. The tests cover the tree a
 * search finds, objects and polled registers, writes, the busy state, failures and recoveries in
 * the event log, an event loop that keeps running on a silent line, and addresses that are
 * refused.
 */
#include <QtTest>

#include "modulepage.h"
#include "simulator.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTreeWidget>

#include <algorithm>
#include <memory>

// The desktop kit's modules page against the simulator in this process, on TCP of 127.0.0.1
// or a pseudo-terminal: the module tree it finds, what it shows of a module, a write, and a
// page that keeps answering while every request on its line times out.

using Modbus::ModuleStatus;

namespace {

// Generous: a search of nine addresses on the line takes about two seconds.
constexpr int boundMs = 30000;

// Formats a register value as the page's hex columns show it: uppercase and padded to four digits,
// so 0xBEEF gives "0xBEEF" and 7 gives "0x0007".
QString hex(quint16 value)
{
    return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(4, '0');
}

// Searches every level of the tree, in its first column, for an exact match. A missing path and a
// path shown twice both give nullptr, so the caller fails instead of checking an arbitrary item.
QTreeWidgetItem *treeItem(const ModulePage &page, const QString &path)
{
    const QList<QTreeWidgetItem *> items =
        page.moduleTree()->findItems(path, Qt::MatchExactly | Qt::MatchRecursive);
    return items.size() == 1 ? items.constFirst() : nullptr;
}

// Gives an empty string when the path has no single item, so comparisons fail without
// dereferencing null.
QString state(const ModulePage &page, const QString &path)
{
    QTreeWidgetItem *item = treeItem(page, path);
    return item ? item->text(ModulePage::StateColumn) : QString();
}

// Whether the register table shows `holding` and `input` from register `start`, in hex and
// decimal alike.
bool showsRegisters(const ModulePage &page, int start, const QVector<quint16> &holding,
                    const QVector<quint16> &input)
{
    const QTableWidget *table = page.registerTable();
    // A table whose row count differs from the expected values, or unequal holding and input
    // lists, is a mismatch. An empty table with two empty lists counts as a match.
    if (table->rowCount() != holding.size() || holding.size() != input.size())
        return false;
    for (int row = 0; row < table->rowCount(); ++row) {
        const auto text = [table, row](int column) { return table->item(row, column)->text(); };
        // The register column counts from `start`: with start 16, row 0 must read "16".
        if (text(ModulePage::RegisterColumn) != QString::number(start + row)
            || text(ModulePage::HoldingHexColumn) != hex(holding.at(row))
            || text(ModulePage::HoldingColumn) != QString::number(holding.at(row))
            || text(ModulePage::InputHexColumn) != hex(input.at(row))
            || text(ModulePage::InputColumn) != QString::number(input.at(row)))
            return false;
    }
    return true;
}

// The event log's texts, top row first.
QStringList logLines(const ModulePage &page)
{
    QStringList lines;
    for (int row = 0; row < page.eventLog()->count(); ++row)
        lines << page.eventLog()->item(row)->text();
    return lines;
}

} // namespace

class tst_ModulePage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void findsTheModuleTree_data();
    void findsTheModuleTree();
    void showsObjectsAndLiveRegisters();
    void writeLandsInTheSimulator_data();
    void writeLandsInTheSimulator();
    void busyStateFollowsTheStatusWord();
    void failingReadsStartAndEnd();
    void answersWhileEveryRequestTimesOut();
    void refusedLines_data();
    void refusedLines();

private:
    // A page connected over TCP to m_simulator whose search has ended, showing `path`.
    bool connectPage(const QString &path = QString());

    // The simulator is declared before the page, so the page is destroyed first even without
    // cleanup().
    std::unique_ptr<Simulator> m_simulator;
    quint16 m_port = 0;
    std::unique_ptr<ModulePage> m_page;
};

void tst_ModulePage::init()
{
    // QSignalSpy can record a ModuleStatus argument, as writeFinished carries, only once the type
    // is registered.
    qRegisterMetaType<ModuleStatus>();
    m_simulator = std::make_unique<Simulator>();
    QVERIFY(m_simulator->loadDefault());
    // A port of 0 means the simulator could not listen.
    m_port = m_simulator->listenTcp();
    QVERIFY(m_port != 0);
    m_page = std::make_unique<ModulePage>();
    // The default tree's highest address is 9: nine addresses on the line and behind each gate.
    m_page->setHighestAddress(9);
    m_page->resize(1000, 700);
    // The page is shown so its widgets go through their normal show and layout handling.
    m_page->show();
}

void tst_ModulePage::cleanup()
{
    // The page goes first so that it ends its connection while the simulator is still there to
    // answer.
    m_page.reset();
    m_simulator.reset();
}

bool tst_ModulePage::connectPage(const QString &path)
{
    // The spy is attached before connectTo(), so a search that ends quickly is still counted by
    // the wait.
    QSignalSpy finished(m_page.get(), &ModulePage::searchFinished);
    if (!m_page->connectTo(QStringLiteral("tcp://127.0.0.1:%1").arg(m_port)))
        return false;
    if (!finished.wait(boundMs))
        return false;
    if (!path.isEmpty())
        m_page->selectModule(path);
    // With no path, a finished search is enough; otherwise the selection must have taken.
    return path.isEmpty() || m_page->selectedModule() == path;
}

void tst_ModulePage::findsTheModuleTree_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("detectorFitted"); // the default tree's 1/5/9 is offline
    QTest::newRow("TCP, default tree") << "tcp" << false;
    QTest::newRow("TCP, every module online") << "tcp" << true;
    QTest::newRow("pseudo-terminal") << "pty" << true;
}

void tst_ModulePage::findsTheModuleTree()
{
    QFETCH(QString, line);
    QFETCH(bool, detectorFitted);
    const QString detector = QStringLiteral("1/5/9");
    QVERIFY(m_simulator->setOnline(detector, detectorFitted));
    QString address = QStringLiteral("tcp://127.0.0.1:%1").arg(m_port);
    if (line == QLatin1String("pty")) {
        address = m_simulator->openPty();
        if (address.isEmpty())
            QSKIP("no pseudo-terminal");
        m_page->setProbeTimeout(20);
    }
    QSignalSpy found(m_page.get(), &ModulePage::moduleFound);
    QSignalSpy finished(m_page.get(), &ModulePage::searchFinished);
    QVERIFY(m_page->connectTo(address));
    // After searchFinished the page must no longer report a search in progress.
    QVERIFY(finished.wait(boundMs));
    QVERIFY(!m_page->isSearching());

    // Expected is every module the simulator has, minus the detector when it is offline.
    QStringList expected = m_simulator->modulePaths();
    if (!detectorFitted)
        expected.removeAll(detector);
    QStringList paths = m_page->modulePaths();
    // Each path the page lists must come from one moduleFound signal.
    QCOMPARE(found.count(), paths.size());
    // The order of discovery is not compared, only the set of paths.
    std::sort(expected.begin(), expected.end());
    std::sort(paths.begin(), paths.end());
    QCOMPARE(paths, expected);
    // Children hang below their gates.
    for (const QString &path : qAsConst(paths)) {
        QTreeWidgetItem *item = treeItem(*m_page, path);
        QVERIFY2(item, qPrintable(path));
        // The parent is the path up to its last slash. For "1/5/9" that is "1/5", and "1", with no
        // slash, must be top level.
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        QCOMPARE(item->parent() ? item->parent()->text(ModulePage::PathColumn) : QString(),
                 slash < 0 ? QString() : path.left(slash));
    }
    // The first module found is shown.
    QCOMPARE(m_page->selectedModule(), QStringLiteral("1"));
}

void tst_ModulePage::showsObjectsAndLiveRegisters()
{
    const QString path = QStringLiteral("1/5/7");
    QVERIFY(connectPage(path));
    QSignalSpy settled(m_page.get(), &ModulePage::settled);
    // isSettled() is checked first because the page may have settled before the spy was attached.
    QVERIFY(m_page->isSettled() || settled.wait(boundMs));

    // Every object the module has, by id, as text.
    QStringList expected;
    // Ids 0 to 6 are probed; ids with an empty value are not expected in the view. At least three
    // must exist so that the comparison checks something.
    for (int id = 0; id < 7; ++id) {
        const QByteArray value = m_simulator->object(path, id);
        if (!value.isEmpty())
            expected << QStringLiteral("%1 %2").arg(id).arg(QString::fromUtf8(value));
    }
    QVERIFY(expected.size() >= 3);
    QStringList shown;
    const QTreeWidget *objects = m_page->objectView();
    for (int row = 0; row < objects->topLevelItemCount(); ++row)
        shown << QStringLiteral("%1 %2").arg(objects->topLevelItem(row)->text(0),
                                             objects->topLevelItem(row)->text(2));
    QCOMPARE(shown, expected);

    // The range is read from the page's own spin box, so both sides cover the same registers.
    const int count = m_page->rangeCount()->value();
    QVERIFY(showsRegisters(*m_page, 0, m_simulator->holdingRegisters(path, 0, count),
                           m_simulator->inputRegisters(path, 0, count)));

    // Changed in the device: the page follows without being asked.
    QVERIFY(m_simulator->setHoldingRegisters(path, 2, {0xBEEF}));
    QVERIFY(m_simulator->setInputRegisters(path, 5, {12345}));
    QTRY_VERIFY_WITH_TIMEOUT(showsRegisters(*m_page, 0,
                                            m_simulator->holdingRegisters(path, 0, count),
                                            m_simulator->inputRegisters(path, 0, count)),
                             boundMs);
    QCOMPARE(m_page->registerTable()->item(2, ModulePage::HoldingHexColumn)->text(),
             QStringLiteral("0xBEEF"));
    QCOMPARE(m_page->registerTable()->item(5, ModulePage::InputColumn)->text(),
             QStringLiteral("12345"));

    // Another range of the same module.
    m_page->rangeStart()->setValue(16);
    m_page->rangeCount()->setValue(4);
    QTRY_VERIFY_WITH_TIMEOUT(showsRegisters(*m_page, 16, m_simulator->holdingRegisters(path, 16, 4),
                                            m_simulator->inputRegisters(path, 16, 4)),
                             boundMs);
}

void tst_ModulePage::writeLandsInTheSimulator_data()
{
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("exceptionCode"); // 0: written
    QTest::newRow("register 3") << 3 << 0x1234 << 0;
    QTest::newRow("register 15, the last") << 15 << 65535 << 0;
    // Register 200 lies outside the 16 registers checked below, and the write must come back as
    // exception 0x02.
    QTest::newRow("register 200, past the table") << 200 << 7 << 0x02;
}

void tst_ModulePage::writeLandsInTheSimulator()
{
    QFETCH(int, address);
    QFETCH(int, value);
    QFETCH(int, exceptionCode);
    const QString path = QStringLiteral("1/6");
    QVERIFY(connectPage(path));
    const QVector<quint16> before = m_simulator->holdingRegisters(path, 0, 16);
    QCOMPARE(before.size(), 16);

    // The range is widened to all 16 registers so that the row for any written address exists.
    m_page->rangeCount()->setValue(16); // the whole table, to see the write read back
    QSignalSpy finished(m_page.get(), &ModulePage::writeFinished);
    m_page->writeAddress()->setValue(address);
    m_page->writeValue()->setValue(value);
    // The button may stay disabled for a while after connecting, so the test waits for it.
    QTRY_VERIFY_WITH_TIMEOUT(m_page->writeButton()->isEnabled(), boundMs);
    m_page->writeButton()->click();
    QVERIFY(finished.wait(boundMs));
    QCOMPARE(finished.count(), 1);
    // writeFinished carries the path, the register address and the ModuleStatus, in that order.
    QCOMPARE(finished.at(0).at(0).toString(), path);
    QCOMPARE(finished.at(0).at(1).toInt(), address);
    const auto status = qvariant_cast<ModuleStatus>(finished.at(0).at(2));
    const QString result = m_page->writeResult()->text();
    if (exceptionCode) {
        QVERIFY(status.isException());
        QCOMPARE(int(status.exceptionCode()), exceptionCode);
        QVERIFY2(result.contains(QStringLiteral("not written")), qPrintable(result));
        // A refused write leaves all 16 registers as they were.
        QCOMPARE(m_simulator->holdingRegisters(path, 0, 16), before);
        return;
    }
    // A successful status must test true; the message shows its text otherwise.
    QVERIFY2(status, qPrintable(ModulePage::statusText(status)));
    // "not written" also contains "written", so success also demands that "not" is absent.
    QVERIFY2(result.contains(QStringLiteral("written")) && !result.contains(QStringLiteral("not")),
             qPrintable(result));
    QCOMPARE(m_simulator->holdingRegisters(path, address, 1), QVector<quint16>{quint16(value)});
    // And the poller reads it back.
    QTRY_COMPARE_WITH_TIMEOUT(
        m_page->registerTable()->item(address, ModulePage::HoldingColumn)
            ? m_page->registerTable()->item(address, ModulePage::HoldingColumn)->text()
            : QString(),
        QString::number(value), boundMs);
}

void tst_ModulePage::busyStateFollowsTheStatusWord()
{
    const QString path = QStringLiteral("1/3");
    QVERIFY(m_simulator->setStatusScript(path, {{0xFFFF, 0}}));
    QVERIFY(connectPage(path));
    QTRY_COMPARE_WITH_TIMEOUT(m_page->busyLabel()->text(), QStringLiteral("Busy"), boundMs);
    QCOMPARE(state(*m_page, path), QStringLiteral("busy"));
    // Replacing the script must move both the busy label and the tree state from busy to ready.
    QVERIFY(m_simulator->setStatusScript(path, {{0x0000, 0}}));
    QTRY_COMPARE_WITH_TIMEOUT(m_page->busyLabel()->text(), QStringLiteral("Ready"), boundMs);
    QCOMPARE(state(*m_page, path), QStringLiteral("ready"));
}

void tst_ModulePage::failingReadsStartAndEnd()
{
    const QString path = QStringLiteral("1/5/8");
    QVERIFY(connectPage(path));
    QSignalSpy settled(m_page.get(), &ModulePage::settled);
    QVERIFY(m_page->isSettled() || settled.wait(boundMs));
    QCOMPARE(state(*m_page, path), QStringLiteral("ready"));
    // A healthy module leaves the event log empty.
    QVERIFY(logLines(*m_page).isEmpty());

    // Its gate answers for it now: exception 0x0B from module 5.
    QVERIFY(m_simulator->setOnline(path, false));
    QTRY_VERIFY_WITH_TIMEOUT(state(*m_page, path).contains(QStringLiteral("exception 0x0B")),
                             boundMs);
    // Exactly two log lines about registers are expected once the module fails; each must name the
    // path and module 5.
    QTRY_VERIFY_WITH_TIMEOUT(logLines(*m_page).filter(QStringLiteral("registers")).size() == 2,
                             boundMs);
    for (const QString &line : logLines(*m_page))
        QVERIFY2(line.contains(path) && line.contains(QStringLiteral("from module 5")),
                 qPrintable(line));

    QVERIFY(m_simulator->setOnline(path, true));
    QTRY_COMPARE_WITH_TIMEOUT(state(*m_page, path), QStringLiteral("ready"), boundMs);
    // Bringing the module back must log recoveries and return its state to "ready".
    QTRY_VERIFY_WITH_TIMEOUT(logLines(*m_page).filter(QStringLiteral("answered again")).size() >= 2,
                             boundMs);
}

// On a line where nothing answers, every operation takes the client's five attempts of its
// timeouts (six seconds for a routed request): a page that waited for one on the GUI thread
// would leave the event loop that long. Here a timer of 50 ms keeps firing while reads, the
// busy state, a write and a new connection all go through the silent line.
void tst_ModulePage::answersWhileEveryRequestTimesOut()
{
    const QString path = QStringLiteral("1/6");
    QVERIFY(connectPage(path));
    QSignalSpy settled(m_page.get(), &ModulePage::settled);
    QVERIFY(m_page->isSettled() || settled.wait(boundMs));

    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = 0;
    qint64 longestGap = 0;
    int ticks = 0;
    QTimer ticker;
    ticker.setInterval(50);
    connect(&ticker, &QTimer::timeout, this, [&] {
        const qint64 now = clock.elapsed();
        longestGap = qMax(longestGap, now - lastTick);
        lastTick = now;
        ++ticks;
    });
    // lastTick is reset just before the timer starts, so the first gap counts from here.
    lastTick = clock.elapsed();
    ticker.start();

    QVERIFY(m_simulator->setOnline(QStringLiteral("1"), false)); // silent on the line
    QSignalSpy written(m_page.get(), &ModulePage::writeFinished);
    m_page->writeAddress()->setValue(1);
    m_page->writeValue()->setValue(99);
    QTRY_VERIFY_WITH_TIMEOUT(m_page->writeButton()->isEnabled(), boundMs);
    m_page->writeButton()->click();
    // The button is disabled by the click itself, before the line has answered anything.
    QVERIFY(!m_page->writeButton()->isEnabled()); // told at once that it runs

    const auto timedOut = [this](const QString &module) {
        return state(*m_page, module).contains(QStringLiteral("timeout"));
    };
    // 60 s rather than boundMs: on the silent line each operation runs through all its timed-out
    // attempts.
    QTRY_VERIFY_WITH_TIMEOUT(timedOut(path), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(written.count(), 1, 60000);
    // The write must end with the Timeout status, not an exception code.
    QCOMPARE(qvariant_cast<ModuleStatus>(written.at(0).at(2)).data(), int(ModuleStatus::Timeout));
    QVERIFY(m_page->writeResult()->text().contains(QStringLiteral("timeout")));
    QVERIFY(logLines(*m_page).filter(path).filter(QStringLiteral("timeout")).size() >= 1);

    // Another module while the worker is busy with the silent line: shown at once, failing in
    // its turn.
    const QString other = QStringLiteral("1/4");
    // Selecting in the tree must change the shown module at once, although earlier requests are
    // still waiting on the silent line.
    m_page->moduleTree()->setCurrentItem(treeItem(*m_page, other));
    QCOMPARE(m_page->selectedModule(), other);
    QTRY_VERIFY_WITH_TIMEOUT(timedOut(other), 60000);

    // Leaving the silent line for another device: the operation under way ends elsewhere.
    Simulator second;
    QVERIFY(second.loadDefault());
    const quint16 port = second.listenTcp();
    QVERIFY(port != 0);
    QSignalSpy searched(m_page.get(), &ModulePage::searchFinished);
    // Connecting elsewhere while operations on the silent line are still under way; the new search
    // must still end and find the default tree.
    QVERIFY(m_page->connectTo(QStringLiteral("127.0.0.1:%1").arg(port)));
    QVERIFY(searched.wait(boundMs));
    QVERIFY(m_page->modulePaths().contains(path));
    QTRY_COMPARE_WITH_TIMEOUT(state(*m_page, QStringLiteral("1")), QStringLiteral("ready"),
                              boundMs);

    ticker.stop();
    // At 50 ms a tick, 100 ticks means the loop ran for at least five seconds of this test.
    QVERIFY2(ticks >= 100, qPrintable(QString::number(ticks)));
    // Any gap of 2 s or more fails, well below the six seconds one routed request can take.
    QVERIFY2(longestGap < 2000,
             qPrintable(QStringLiteral("the event loop stood still for %1 ms").arg(longestGap)));
    m_page.reset(); // waits for the silent line's last operation, the simulators still there
}

void tst_ModulePage::refusedLines_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("simulator");
    // Malformed addresses are refused by connectTo() itself; addresses that only fail when opened
    // are accepted and fail later.
    QTest::addColumn<bool>("accepted"); // connectTo()'s answer
    QTest::addColumn<QString>("reason");
    QTest::newRow("typo in the scheme")
        << "tpc://127.0.0.1:5020" << QString() << false << "expected sim, tcp://HOST:PORT";
    QTest::newRow("bad parity") << "/dev/ttyS0?parity=maybe" << QString() << false
                                << "parity \"maybe\" is not one of";
    QTest::newRow("no serial port")
        << "/nonexistent/tty?baudrate=9600" << QString() << true << "cannot open /nonexistent/tty";
    QTest::newRow("no simulator program")
        << "sim"
        << "/nonexistent/vysim" << true << "cannot start /nonexistent/vysim";
    QTest::newRow("a simulator program that ends at once")
        << "sim"
        << "/bin/false" << true << "the simulator ended with exit code 1";
}

void tst_ModulePage::refusedLines()
{
    QFETCH(QString, address);
    QFETCH(QString, simulator);
    QFETCH(bool, accepted);
    QFETCH(QString, reason);
    // The program row is skipped where /bin/false does not exist.
    if (simulator.startsWith(QLatin1String("/bin/")) && !QFileInfo(simulator).isExecutable())
        QSKIP(qPrintable(simulator + QStringLiteral(" is not there")));
    m_page->setSimulatorProgram(simulator);
    QSignalSpy failed(m_page.get(), &ModulePage::connectionFailed);
    QCOMPARE(m_page->connectTo(address), accepted);
    // Exactly one connectionFailed is expected, whether connectTo() refused the address or the
    // failure came afterwards.
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, boundMs);
    const QString said = failed.at(0).at(0).toString();
    QVERIFY2(said.contains(reason), qPrintable(said));
    // The line label shows the same text the signal carried.
    QCOMPARE(m_page->lineLabel()->text(), said);
    QVERIFY(m_page->modulePaths().isEmpty());
}

// Creates the application object that the widgets need and runs every slot of the class, with
// init() before each test and cleanup() after it.
QTEST_MAIN(tst_ModulePage)

#include "tst_modulepage.moc"
