/*
 * A Qt page that opens a Modbus line, or starts the simulator program and opens its TCP socket,
 * then looks depth-first for modules at addresses 1 up to a chosen highest, both on the line and
 * behind each module found. Each module found gets its identification objects read once. The
 * selected module gets its holding and input registers polled, its event counter re-read to show
 * busy or ready, and one holding register written on demand. All device work goes through one
 * ModuleSession's worker and poller, and results come back through callbacks bound to m_context,
 * which is rebuilt per connection. The settled() signal fires once the search has ended and the
 * selected module's views have all been filled at least once.
 */
#include "modulepage.h"

#include "deviceaddress.h"
#include "simulatorprocess.h"

#include <abstractdevicemodule.h>
#include <devicedriver.h>
#include <modbusclient.h>
#include <modulepoller.h>
#include <moduleworker.h>

#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QTableWidget>
#include <QThread>
#include <QTime>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

using Modbus::ModulePoller;
using Modbus::ModuleStatus;
using Modbus::ModuleWorker;
using Modbus::OperationResult;

// The line of one connection and what runs on it. It lives in the GUI thread until it is
// retired; then it moves to a thread of its own to be destroyed there, since the worker waits
// for the operation under way, which on a silent line takes the client's attempts × timeout.
class ModuleSession : public QObject
{
public:
    // Members are built in declaration order, each from the one before, so their order in the
    // class must stay driver, client, worker, poller; all four are children of the session.
    explicit ModuleSession(const DeviceAddress &line)
        : driver(line.createDriver(this))
        , client(new ModbusClient(this))
        , worker(new ModuleWorker(client, this))
        , poller(new ModulePoller(worker, this))
    {
        client->setDriver(driver);
    }
    // Explicit deletes fix the teardown order: the poller before the worker it uses, and the line
    // closed before the client and driver go. The QObject parent would otherwise delete the
    // children only after this body, in its own order.
    ~ModuleSession() override
    {
        delete poller;
        delete worker;
        driver->close();
        delete client;
        delete driver;
    }

    // Set once in the constructor; the page reaches the line only through these four pointers.
    DeviceDriver *const driver;
    ModbusClient *const client;
    ModuleWorker *const worker;
    ModulePoller *const poller;
};

namespace {

// The basic and regular identification objects.
const char *const objectNames[] = {"VendorName",  "ProductCode", "MajorMinorRevision", "VendorUrl",
                                   "ProductName", "ModelName",   "UserApplicationName"};
// Seven names, indexed by object id, 0 to 6.
constexpr int objectCount = int(sizeof objectNames / sizeof *objectNames);

// An exception reply carries the request's function code with the high bit set, so 0x2B becomes
// 0xAB and 0x0B becomes 0x8B; searched() compares these with a status's exception command.
constexpr quint8 routedFunction = 0x2B | 0x80;
constexpr quint8 eventCountFunction = 0x0B | 0x80;
// The event counter's status word that showBusy() and showState() take as busy; any other value
// reads as ready.
constexpr quint16 busyWord = 0xFFFF;

// Unknown codes give a null string, which statusText() tests with isEmpty() to leave out the name
// in parentheses.
QString exceptionName(int code)
{
    switch (code) {
    case 0x01:
        return QStringLiteral("illegal function");
    case 0x02:
        return QStringLiteral("illegal data address");
    case 0x03:
        return QStringLiteral("illegal data value");
    case 0x04:
        return QStringLiteral("server device failure");
    case 0x05:
        return QStringLiteral("acknowledge");
    case 0x06:
        return QStringLiteral("server device busy");
    case 0x0A:
        return QStringLiteral("gateway path unavailable");
    case 0x0B:
        return QStringLiteral("gateway target failed to respond");
    }
    return QString();
}

// For example, hex(0x2B, 2) gives "0x2B"; a longer value is not cut, so hex(0x123, 2) gives
// "0x123".
QString hex(uint value, int digits)
{
    return QLatin1String("0x")
        + QString::number(value, 16).toUpper().rightJustified(digits, QLatin1Char('0'));
}

QString hexWord(quint16 value)
{
    return hex(value, 4);
}

// The text of an identification object, or its bytes in hex when it is no text.
QString objectText(const QByteArray &value)
{
    // A single control byte, below 0x20 or 0x7F, turns the whole value into spaced hex, so "\x01A"
    // shows as "01 41". Bytes from 0x80 up are not checked and go through UTF-8 decoding.
    for (const char c : value) {
        if (quint8(c) < 0x20 || quint8(c) == 0x7F)
            return QString::fromLatin1(value.toHex(' '));
    }
    return QString::fromUtf8(value);
}

// The first of objects `ids` that the module has, as text.
QString firstObject(const QVector<QByteArray> &objects, std::initializer_list<int> ids)
{
    // Ids are tried in the order given; an id past the end of the vector or an empty value is
    // skipped. When none is found, the result is an empty string.
    for (const int id : ids) {
        if (id < objects.size() && !objects.at(id).isEmpty())
            return objectText(objects.at(id));
    }
    return QString();
}

// For example, "3/5" gives "3", and "3" gives a null string, which marks a module on the line
// itself.
QString parentOf(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

// For example, "3/5" gives 5; with no slash the index is -1 + 1 = 0, so "3" gives 3.
int ownAddress(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1).toInt();
}

// What the poller read: two bytes a register, high byte first, as a worker's result holds them.
QVector<quint16> words(const QByteArray &bytes)
{
    // Goes through OperationResult so poller bytes decode exactly as worker results do.
    OperationResult result;
    result.data = bytes;
    return result.words();
}

} // namespace

ModulePage::ModulePage(QWidget *parent)
    : QWidget(parent)
    , m_addressEdit(new QLineEdit(QStringLiteral("sim")))
    , m_highest(new QSpinBox)
    , m_connectButton(new QPushButton(tr("Connect")))
    , m_lineLabel(new QLabel)
    , m_tree(new QTreeWidget)
    , m_title(new QLabel)
    , m_objects(new QTreeWidget)
    , m_busyLabel(new QLabel)
    , m_eventLabel(new QLabel)
    , m_rangeStart(new QSpinBox)
    , m_rangeCount(new QSpinBox)
    , m_readState(new QLabel)
    , m_registers(new QTableWidget(0, 5))
    , m_writeAddress(new QSpinBox)
    , m_writeValue(new QSpinBox)
    , m_writeButton(new QPushButton(tr("Write")))
    , m_writeResult(new QLabel)
    , m_log(new QListWidget)
{
    m_addressEdit->setToolTip(
        tr("sim (the simulator program), sim:TREE.json, tcp://HOST:PORT, HOST:PORT, or a serial "
           "port such as /dev/ttyUSB0?baudrate=115200&parity=even"));
    // Modbus unit addresses on a line run from 1 to 247.
    m_highest->setRange(1, 247);
    m_highest->setValue(16);
    m_highest->setToolTip(tr("The highest address looked for on the line and behind each "
                             "module"));
    connect(m_connectButton, &QPushButton::clicked, this,
            [this] { connectTo(m_addressEdit->text()); });
    // Return in the edit clicks the button, so both go through the same connectTo() call.
    connect(m_addressEdit, &QLineEdit::returnPressed, m_connectButton, &QPushButton::click);
    m_lineLabel->setWordWrap(true);
    m_lineLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto *top = new QHBoxLayout;
    top->addWidget(new QLabel(tr("Device:")));
    top->addWidget(m_addressEdit, 2);
    top->addWidget(new QLabel(tr("Addresses up to:")));
    top->addWidget(m_highest);
    top->addWidget(m_connectButton);
    top->addWidget(m_lineLabel, 3);

    m_tree->setHeaderLabels({tr("Module"), tr("Product"), tr("State")});
    m_tree->setRootIsDecorated(true);
    m_tree->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // The item's UserRole data holds the module path, set in addModule(); a null current item is
    // ignored.
    connect(m_tree, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem *item) {
        if (item)
            selectModule(item->data(PathColumn, Qt::UserRole).toString());
    });

    QFont titleFont = m_title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.2);
    m_title->setFont(titleFont);

    m_objects->setHeaderLabels({tr("Id"), tr("Object"), tr("Value")});
    m_objects->setRootIsDecorated(false);
    m_objects->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Room for the basic objects and one more; the registers take the rest.
    m_objects->setFixedHeight((fontMetrics().height() + 4) * 6);
    auto *objectsBox = new QGroupBox(tr("Identification"));
    auto *objectsLayout = new QVBoxLayout(objectsBox);
    objectsLayout->addWidget(m_objects);

    m_busyLabel->setAlignment(Qt::AlignCenter);
    m_busyLabel->setMinimumWidth(120);
    m_busyLabel->setMargin(8);
    QFont busyFont = m_busyLabel->font();
    busyFont.setBold(true);
    m_busyLabel->setFont(busyFont);
    auto *stateBox = new QGroupBox(tr("State"));
    auto *stateLayout = new QVBoxLayout(stateBox);
    stateLayout->addWidget(m_busyLabel);
    stateLayout->addWidget(m_eventLabel);
    stateLayout->addStretch();

    m_rangeStart->setRange(0, 65535);
    m_rangeCount->setRange(1, 64);
    m_rangeCount->setValue(8);
    // subscribe() needs a session and a selected module, so range changes made before any module
    // is selected are ignored.
    const auto resubscribe = [this] {
        if (!m_selected.isEmpty())
            subscribe();
    };
    connect(m_rangeStart, QOverload<int>::of(&QSpinBox::valueChanged), this, resubscribe);
    connect(m_rangeCount, QOverload<int>::of(&QSpinBox::valueChanged), this, resubscribe);
    m_registers->setHorizontalHeaderLabels(
        {tr("Register"), tr("Holding (hex)"), tr("Holding"), tr("Input (hex)"), tr("Input")});
    m_registers->verticalHeader()->hide();
    m_registers->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    m_registers->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_registers->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    m_readState->setWordWrap(true);
    m_readState->setStyleSheet(QStringLiteral("color: #b00020"));
    // Stays hidden until readStatusChanged() finds a failing table.
    m_readState->hide();

    m_writeAddress->setRange(0, 65535);
    m_writeValue->setRange(0, 65535);
    // Enabled by showModule() once a module is selected.
    m_writeButton->setEnabled(false);
    connect(m_writeButton, &QPushButton::clicked, this, &ModulePage::writeRegister);
    m_writeResult->setWordWrap(true);

    auto *range = new QHBoxLayout;
    range->addWidget(new QLabel(tr("From register")));
    range->addWidget(m_rangeStart);
    range->addWidget(new QLabel(tr("count")));
    range->addWidget(m_rangeCount);
    range->addStretch();
    auto *write = new QHBoxLayout;
    write->addWidget(new QLabel(tr("Write holding register")));
    write->addWidget(m_writeAddress);
    write->addWidget(new QLabel(tr("value")));
    write->addWidget(m_writeValue);
    write->addWidget(m_writeButton);
    write->addWidget(m_writeResult, 1);
    auto *registersBox = new QGroupBox(tr("Registers, read by the poller"));
    auto *registersLayout = new QVBoxLayout(registersBox);
    registersLayout->addLayout(range);
    registersLayout->addWidget(m_registers, 1);
    registersLayout->addWidget(m_readState);
    registersLayout->addLayout(write);

    auto *logBox = new QGroupBox(tr("Failing reads, as they start and end"));
    auto *logLayout = new QVBoxLayout(logBox);
    logLayout->addWidget(m_log);
    m_log->setWordWrap(true);

    auto *upper = new QHBoxLayout;
    upper->addWidget(objectsBox, 3);
    upper->addWidget(stateBox, 1);
    auto *right = new QWidget;
    auto *rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    rightLayout->addWidget(m_title);
    rightLayout->addLayout(upper);
    rightLayout->addWidget(registersBox, 1);

    auto *left = new QSplitter(Qt::Vertical);
    left->addWidget(m_tree);
    left->addWidget(logBox);
    left->setSizes({420, 230});
    auto *splitter = new QSplitter(Qt::Horizontal);
    splitter->addWidget(left);
    splitter->addWidget(right);
    splitter->setStretchFactor(0, 2);
    splitter->setStretchFactor(1, 3);
    splitter->setSizes({380, 820});

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(splitter, 1);

    showLine(tr("Not connected."));
    showModule();
}

// disconnectDevice() retires any live session. Teardown threads that already finished and deleted
// themselves show as null. The rest are waited for, so no session outlives the page, and are then
// deleted here rather than left to their posted deleteLater.
ModulePage::~ModulePage()
{
    disconnectDevice();
    for (const QPointer<QThread> &thread : qAsConst(m_retiring)) {
        if (thread) {
            thread->wait();
            delete thread.data();
        }
    }
}

void ModulePage::setSimulatorProgram(const QString &program)
{
    m_simulatorProgram = program;
}

void ModulePage::setHighestAddress(int address)
{
    m_highest->setValue(address);
}

int ModulePage::highestAddress() const
{
    return m_highest->value();
}

QString ModulePage::address() const
{
    return m_addressEdit->text();
}

// Returns false only when the address does not parse, and then the current connection stays as it
// is. Later failures, such as a missing simulator program, are reported through fail() and still
// return true.
bool ModulePage::connectTo(const QString &address)
{
    const QString text = address.trimmed();
    DeviceAddress line;
    QString error;
    if (!DeviceAddress::parse(text, &line, &error)) {
        fail(error);
        return false;
    }
    disconnectDevice();
    m_addressEdit->setText(text);
    // Every callback and signal connection of this connection is bound to this object, so deleting
    // it in disconnectDevice() cuts them all.
    m_context = new QObject(this);
    // Fixed at connect time, so moving the spin box during a search does not change that search.
    m_searchHighest = m_highest->value();
    if (line.kind != DeviceAddress::Simulator) {
        open(line, line.address);
        return true;
    }
    // A program given through setSimulatorProgram() wins over the one SimulatorProcess::find()
    // looks for.
    const QString program =
        m_simulatorProgram.isEmpty() ? SimulatorProcess::find() : m_simulatorProgram;
    if (program.isEmpty()) {
        fail(tr("no simulator program (vysim) beside this program or on PATH; give a device "
                "address instead"));
        return true;
    }
    m_simulator = new SimulatorProcess(this);
    // The simulator's socket address is opened as an ordinary TCP line.
    connect(m_simulator, &SimulatorProcess::ready, m_context, [this](const QString &socks) {
        DeviceAddress tcp;
        tcp.kind = DeviceAddress::Tcp;
        tcp.address = socks;
        open(tcp, tr("the simulator at %1").arg(socks));
    });
    connect(m_simulator, &SimulatorProcess::failed, m_context, [this](const QString &reason) {
        if (m_session)
            showLine(reason, true); // the line will tell in its own failures
        else
            fail(reason);
    });
    showLine(tr("Starting the simulator %1…").arg(program));
    m_simulator->start(program, line.configuration);
    return true;
}

void ModulePage::open(const DeviceAddress &line, const QString &description)
{
    m_description = description;
    m_session = new ModuleSession(line);
    m_lineProbeTimeout = m_probeTimeout > 0 ? m_probeTimeout
        : line.kind == DeviceAddress::Tcp   ? 20
                                            : 60;
    connect(m_session->poller, &ModulePoller::valuesChanged, m_context,
            [this](int id, const QByteArray &values) { valuesRead(id, values); });
    connect(m_session->poller, &ModulePoller::statusChanged, m_context,
            [this](int id, ModuleStatus status) { readStatusChanged(id, status); });
    showLine(tr("Opening %1…").arg(description));
    // A socket's open() waits for the connection: on the worker's thread too.
    DeviceDriver *driver = m_session->driver;
    // The open runs as a worker operation under the name "1"; the lambda never uses the module it
    // is given. On failure, the driver's error text travels back in the result's data.
    const auto opened = m_session->worker->submit(
        QStringLiteral("1"), [driver](const Modbus::AbstractDeviceModule &) {
            OperationResult result;
            if (!driver->open()) {
                result.status = ModuleStatus::NotOpen;
                result.data = driver->errorString().toUtf8();
            }
            return result;
        });
    ModuleWorker::then(opened, m_context, [this, description](const OperationResult &result) {
        if (!result.status) {
            fail(tr("cannot open %1: %2").arg(description, QString::fromUtf8(result.data)));
            return;
        }
        showLine(tr("Connected to %1; looking for modules at addresses 1 to %2…")
                     .arg(description)
                     .arg(m_searchHighest));
        // The search starts with a single level that has no parent: the addresses on the line
        // itself.
        m_searching = true;
        m_levels = {Level()};
        searchNext();
    });
}

// Safe to call when nothing is connected. m_context goes first, so no late result or simulator
// signal reaches the page; then the session is retired and its state is cleared.
void ModulePage::disconnectDevice()
{
    delete m_context;
    m_context = nullptr;
    if (m_session) {
        retire(m_session);
        m_session = nullptr;
    }
    // After the line: an operation under way on it then ends as the connection closes.
    delete m_simulator;
    m_simulator = nullptr;

    m_levels.clear();
    m_searching = false;
    m_searched = false;
    m_modules.clear();
    m_order.clear();
    m_selected.clear();
    m_subscriptions.clear();
    m_eventsInFlight = false;
    m_writing = false;
    m_settled = false;
    m_tree->clear();
    m_log->clear();
    m_writeResult->clear();
    showModule();
    showLine(tr("Not connected."));
}

void ModulePage::retire(ModuleSession *session)
{
    // Dropping the queued operations leaves the teardown to wait only for the operation under way.
    session->worker->cancelPending();
    QThread *thread = QThread::create([session] { delete session; });
    thread->setObjectName(QStringLiteral("ModuleSession teardown"));
    // The session has no parent, so it and its children can move, and they are deleted in the
    // thread they then belong to.
    session->moveToThread(thread);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // Threads that already deleted themselves leave null pointers; pruning them keeps the list
    // from growing over reconnects.
    m_retiring.erase(std::remove_if(m_retiring.begin(), m_retiring.end(),
                                    [](const QPointer<QThread> &t) { return t.isNull(); }),
                     m_retiring.end());
    m_retiring.append(thread);
    thread->start();
}

// Shows the reason in red and also tells listeners; used for failures to connect and for a search
// that stops.
void ModulePage::fail(const QString &reason)
{
    showLine(reason, true);
    Q_EMIT connectionFailed(reason);
}

void ModulePage::showLine(const QString &text, bool failure)
{
    m_lineLabel->setText(text);
    m_lineLabel->setStyleSheet(failure ? QStringLiteral("color: #b00020") : QString());
}

// ---- the search -----------------------------------------------------------------------------

void ModulePage::searchNext()
{
    // m_levels is the depth-first stack, each level holding a parent path and the next address to
    // try below it. With highest 2 and modules at 1 and 1/2, the probes run 1, 1/1, 1/2, 1/2/1,
    // 1/2/2, then 2, 2/1, 2/2 if 2 answers. Levels past the highest are popped here, and an empty
    // stack ends the search.
    while (!m_levels.isEmpty() && m_levels.last().next > m_searchHighest)
        m_levels.removeLast();
    if (m_levels.isEmpty()) {
        m_searching = false;
        m_searched = true;
        showLine(m_order.isEmpty()
                     ? tr("Connected to %1; no module answers at addresses 1 to %2.")
                           .arg(m_description)
                           .arg(m_searchHighest)
                     : tr("Connected to %1; %n module(s) found.", nullptr, m_order.size())
                           .arg(m_description));
        Q_EMIT searchFinished();
        checkSettled();
        return;
    }
    Level &level = m_levels.last();
    // Post-increment: the level already points past this address when the result arrives and a
    // child level is pushed above it.
    const int address = level.next++;
    const QString path = level.parent.isEmpty()
        ? QString::number(address)
        : QStringLiteral("%1/%2").arg(level.parent).arg(address);
    DeviceDriver *driver = m_session->driver;
    const int timeout = m_lineProbeTimeout;
    const auto probed = m_session->worker->submit(
        path, [driver, timeout](const Modbus::AbstractDeviceModule &module) {
            // Only this operation runs with the short timeout: the poller's reads run between
            // the worker's operations, never inside one.
            OperationResult result;
            // The line's own timeout is saved and put back after the one probe.
            const int usual = driver->readTimeouts();
            driver->setReadTimeouts(timeout);
            result.status = module.readEventCount(&result.statusWord, &result.eventCount);
            driver->setReadTimeouts(usual);
            return result;
        });
    // The result goes to searched(), which always continues the search or ends it.
    ModuleWorker::then(probed, m_context, [this, path](const OperationResult &result) {
        searched(path, result.status, result.statusWord, result.eventCount);
    });
}

// A plain answer or an event-counter refusal (0x8B) means a module is there. A routing refusal
// (0xAB) from the parent's own address, with a code other than the gateway codes 0x0A and 0x0B,
// drops the parent's level. NotOpen or WriteError stops the whole search. Timeouts and invalid
// replies just mean no module, and the search goes on.
void ModulePage::searched(const QString &path, ModuleStatus status, quint16 statusWord,
                          quint16 eventCount)
{
    const QString parent = parentOf(path);
    bool found = bool(status);
    if (status.isException()) {
        if (status.exceptionCommand() == eventCountFunction) {
            found = true; // the module itself refused the event counter
        } else if (status.exceptionCommand() == routedFunction && !parent.isEmpty()
                   && status.exceptionCode() != 0x0A && status.exceptionCode() != 0x0B
                   && status.exceptionAddress() == ownAddress(parent)) {
            // The parent refused to route: it is no gate, and has no children to look for.
            if (!m_levels.isEmpty() && m_levels.last().parent == parent)
                m_levels.removeLast();
        }
    } else if (status.data() == ModuleStatus::NotOpen
               || status.data() == ModuleStatus::WriteError) {
        // The line cannot carry requests, so every remaining level is dropped, not just this one.
        m_levels.clear();
        m_searching = false;
        m_searched = true;
        fail(tr("the search for modules stopped at %1: %2").arg(path, statusText(status)));
        Q_EMIT searchFinished();
        checkSettled();
        return;
    }
    // A found module's level is pushed above its parent's, so its children are probed before its
    // next sibling.
    if (found) {
        addModule(path);
        Module &module = m_modules[path];
        module.eventStatus = status;
        // A refused event counter still counts as found, but leaves the busy state unknown.
        module.eventsKnown = bool(status);
        module.statusWord = statusWord;
        module.eventCount = eventCount;
        showState(path);
        m_levels.append(Level{path, 1});
        readObjects(path);
        // The first module found is selected, unless m_preferredModule turns up later and takes
        // over.
        if (m_selected.isEmpty() || path == m_preferredModule)
            selectModule(path);
    }
    searchNext();
}

// Depth-first order adds every parent before its children, so a child finds its parent's tree item
// here.
void ModulePage::addModule(const QString &path)
{
    const QString parent = parentOf(path);
    QTreeWidgetItem *parentItem = m_modules.value(parent).item;
    auto *item = parentItem ? new QTreeWidgetItem(parentItem) : new QTreeWidgetItem(m_tree);
    item->setText(PathColumn, path);
    item->setData(PathColumn, Qt::UserRole, path);
    if (parentItem)
        parentItem->setExpanded(true);
    Module module;
    module.item = item;
    m_modules.insert(path, module);
    // Discovery order, used for the found count and summary().
    m_order.append(path);
    Q_EMIT moduleFound(path);
}

void ModulePage::readObjects(const QString &path)
{
    // One operation for all of them, so that the search and the poller wait for one turn only.
    auto values = std::make_shared<QVector<QByteArray>>(objectCount);
    const auto read =
        m_session->worker->submit(path, [values](const Modbus::AbstractDeviceModule &module) {
            OperationResult result;
            for (int id = 0; id < objectCount; ++id) {
                const ModuleStatus status = module.readObject(id, (*values)[id]);
                // Each failure overwrites the last, so the result holds the last failing status;
                // when all reads succeed, the status is left as constructed.
                if (!status)
                    result.status = status;
                // A silent module is not asked six more times.
                if (status.isCommunicationError())
                    break;
            }
            return result;
        });
    ModuleWorker::then(read, m_context, [this, path, values](const OperationResult &result) {
        Module &module = m_modules[path];
        module.objects = *values;
        module.objectsStatus = result.status;
        module.objectsRead = true;
        // The Product column shows object 1, ProductCode.
        module.item->setText(ProductColumn, firstObject(module.objects, {1}));
        // Other modules are only stored; their objects appear when they are selected.
        if (path == m_selected) {
            showTitle();
            showObjects();
            checkSettled();
        }
    });
}

// ---- the module shown -----------------------------------------------------------------------

void ModulePage::selectModule(const QString &path)
{
    // Unknown paths and the module already shown are ignored. Setting m_selected before
    // setCurrentItem() matters: the currentItemChanged call it triggers comes back here with the
    // same path and returns.
    const auto it = m_modules.constFind(path);
    if (it == m_modules.constEnd() || path == m_selected)
        return;
    m_selected = path;
    if (m_tree->currentItem() != it->item)
        m_tree->setCurrentItem(it->item);
    // The new module must fill its views before settled() can fire again.
    m_settled = false;
    showModule();
    subscribe();
    readEvents();
}

void ModulePage::showModule()
{
    const bool shown = !m_selected.isEmpty();
    showTitle();
    m_writeButton->setEnabled(shown && !m_writing);
    // Set again only when readEvents() brings a result for the module shown.
    m_eventsSeen = false;
    showObjects();
    showBusy();
}

// Old subscriptions are dropped by id, so values still arriving for them find no entry in
// valuesRead() and are ignored.
void ModulePage::subscribe()
{
    ModulePoller *poller = m_session->poller;
    for (auto it = m_subscriptions.constBegin(); it != m_subscriptions.constEnd(); ++it)
        poller->unsubscribe(it.key());
    m_subscriptions.clear();
    m_holdingSeen = false;
    m_inputSeen = false;
    Module &module = m_modules[m_selected];
    module.holdingStatus = ModuleStatus();
    module.inputStatus = ModuleStatus();
    m_readState->clear();
    m_readState->hide();

    const int start = m_rangeStart->value();
    // Keeps start + count within 65536: start 65530 with count 8 gives 6 rows.
    const int count = qMin(m_rangeCount->value(), 0x10000 - start);
    m_registers->setRowCount(count);
    for (int row = 0; row < count; ++row) {
        m_registers->setItem(row, RegisterColumn,
                             new QTableWidgetItem(QString::number(start + row)));
        for (int column = HoldingHexColumn; column <= InputColumn; ++column) {
            auto *item = new QTableWidgetItem;
            item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            m_registers->setItem(row, column, item);
        }
    }
    // Each id remembers the module and the table, so results find their columns and their status
    // field.
    const auto add = [&](ModulePoller::Table table, bool holding) {
        const int id =
            poller->subscribe(m_selected, table, quint16(start), quint16(count), m_pollInterval);
        m_subscriptions.insert(id, Subscription{m_selected, holding});
    };
    add(ModulePoller::HoldingRegisters, true);
    add(ModulePoller::InputRegisters, false);
}

// Each result schedules the next read after m_pollInterval, so there is one chain at a time. A
// selection change while a read is under way returns here, and the chain goes on with whatever
// module is selected when the timer fires.
void ModulePage::readEvents()
{
    // One read at a time: on a silent line each takes the client's attempts × timeout.
    if (!m_session || m_selected.isEmpty() || m_eventsInFlight)
        return;
    m_eventsInFlight = true;
    const QString path = m_selected;
    const auto read = m_session->worker->readEventCount(path);
    ModuleWorker::then(read, m_context, [this, path](const OperationResult &result) {
        m_eventsInFlight = false;
        Module &module = m_modules[path];
        // Only changes are logged, such as Timeout to NoError, which logs as answered again.
        if (result.status.data() != module.eventStatus.data())
            log(path, tr("event counter"), result.status);
        module.eventStatus = result.status;
        // A failed read keeps the last known status word and counter for display.
        if (result.status) {
            module.eventsKnown = true;
            module.statusWord = result.statusWord;
            module.eventCount = result.eventCount;
        }
        showState(path);
        if (path == m_selected) {
            m_eventsSeen = true;
            showBusy();
            checkSettled();
        }
        // The timer is bound to m_context, so the chain ends on disconnect.
        QTimer::singleShot(m_pollInterval, m_context, [this] { readEvents(); });
    });
}

// One write at a time. Path, address and value are captured, so the result text names what was
// asked even if the selection changes meanwhile.
void ModulePage::writeRegister()
{
    if (!m_session || m_selected.isEmpty() || m_writing)
        return;
    const QString path = m_selected;
    const int address = m_writeAddress->value();
    const quint16 value = quint16(m_writeValue->value());
    m_writing = true;
    m_writeButton->setEnabled(false);
    m_writeResult->setStyleSheet(QString());
    m_writeResult->setText(tr("Writing %1 (%2) to register %3 of %4…")
                               .arg(hexWord(value))
                               .arg(value)
                               .arg(address)
                               .arg(path));
    const auto written = m_session->worker->writeWord(path, quint16(address), {value});
    ModuleWorker::then(written, m_context, [=](const OperationResult &result) {
        m_writing = false;
        // The button comes back only if a module is still selected.
        m_writeButton->setEnabled(!m_selected.isEmpty());
        // A write acknowledged for another count than the one register asked is no success.
        const ModuleStatus status = result.status && result.count != 1
            ? ModuleStatus(ModuleStatus::InvalidReply)
            : result.status;
        m_writeResult->setStyleSheet(status ? QString() : QStringLiteral("color: #b00020"));
        m_writeResult->setText(status ? tr("Register %1 of %2: %3 (%4) written.")
                                            .arg(address)
                                            .arg(path, hexWord(value))
                                            .arg(value)
                                      : tr("Register %1 of %2: not written: %3.")
                                            .arg(address)
                                            .arg(path, statusText(status)));
        Q_EMIT writeFinished(path, address, status);
    });
}

// Rows beyond either the values read or the table are left alone. The decimal column is the one
// right after each hex column.
void ModulePage::valuesRead(int id, const QByteArray &values)
{
    const auto it = m_subscriptions.constFind(id);
    if (it == m_subscriptions.constEnd())
        return; // of a module shown before
    const bool holding = it->holding;
    const QVector<quint16> read = words(values);
    const int hexColumn = holding ? HoldingHexColumn : InputHexColumn;
    for (int row = 0; row < read.size() && row < m_registers->rowCount(); ++row) {
        m_registers->item(row, hexColumn)->setText(hexWord(read.at(row)));
        m_registers->item(row, hexColumn + 1)->setText(QString::number(read.at(row)));
    }
    (holding ? m_holdingSeen : m_inputSeen) = true;
    checkSettled();
}

// Marks the table as seen even when failing, so a module whose reads fail still settles.
void ModulePage::readStatusChanged(int id, ModuleStatus status)
{
    const auto it = m_subscriptions.constFind(id);
    if (it == m_subscriptions.constEnd())
        return;
    const Subscription subscription = *it;
    Module &module = m_modules[subscription.path];
    (subscription.holding ? module.holdingStatus : module.inputStatus) = status;
    const int start = m_rangeStart->value();
    // Built from the current range: start 100 with 8 rows gives "100-107".
    const QString what =
        (subscription.holding ? tr("holding registers %1-%2") : tr("input registers %1-%2"))
            .arg(start)
            .arg(start + m_registers->rowCount() - 1);
    log(subscription.path, what, status);
    showState(subscription.path);

    QStringList failing;
    // The label lists both tables' failures, not only this one's, and is hidden once both succeed.
    if (!module.holdingStatus)
        failing << tr("holding registers: %1").arg(statusText(module.holdingStatus));
    if (!module.inputStatus)
        failing << tr("input registers: %1").arg(statusText(module.inputStatus));
    m_readState->setVisible(!failing.isEmpty());
    m_readState->setText(tr("Reads failing (the values shown are the last read): %1")
                             .arg(failing.join(QStringLiteral("; "))));
    (subscription.holding ? m_holdingSeen : m_inputSeen) = true;
    checkSettled();
}

// A success status logs as answered again; a failure is shown in red with its text.
void ModulePage::log(const QString &path, const QString &what, ModuleStatus status)
{
    const QString time = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
    auto *item = new QListWidgetItem(
        status ? tr("%1  %2, %3: answered again").arg(time, path, what)
               : tr("%1  %2, %3: %4").arg(time, path, what, statusText(status)));
    if (!status)
        item->setForeground(QColor(0xb0, 0x00, 0x20));
    m_log->addItem(item);
    m_log->scrollToBottom();
}

void ModulePage::showTitle()
{
    const auto it = m_modules.constFind(m_selected);
    // ProductName (object 4) is shown, or ProductCode (object 1) when it is empty.
    m_title->setText(it == m_modules.constEnd()
                         ? tr("No module")
                         : tr("Module %1: %2").arg(m_selected, firstObject(it->objects, {4, 1})));
}

// Nothing shows until the objects have been read. Entries left null, such as those after the read
// loop broke off, are skipped, and a failing status adds a closing row.
void ModulePage::showObjects()
{
    m_objects->clear();
    const auto it = m_modules.constFind(m_selected);
    if (it == m_modules.constEnd() || !it->objectsRead)
        return;
    for (int id = 0; id < it->objects.size(); ++id) {
        const QByteArray &value = it->objects.at(id);
        if (value.isNull())
            continue;
        new QTreeWidgetItem(
            m_objects, {QString::number(id), QLatin1String(objectNames[id]), objectText(value)});
    }
    if (!it->objectsStatus)
        new QTreeWidgetItem(m_objects,
                            {QString(), tr("(not all read)"), statusText(it->objectsStatus)});
}

// Unknown when there is no selection or no successful event-counter read yet; otherwise busy only
// on the busy status word.
void ModulePage::showBusy()
{
    const auto it = m_modules.constFind(m_selected);
    const bool known = it != m_modules.constEnd() && it->eventsKnown;
    const bool busy = known && it->statusWord == busyWord;
    m_busyLabel->setText(!known ? tr("Unknown") : busy ? tr("Busy") : tr("Ready"));
    m_busyLabel->setStyleSheet(!known     ? QStringLiteral("background: #e0e0e0; color: #404040")
                                   : busy ? QStringLiteral("background: #ffb300; color: black")
                                          : QStringLiteral("background: #2e7d32; color: white"));
    if (it == m_modules.constEnd()) {
        m_eventLabel->clear();
        return;
    }
    // A failed last read is appended, or shown alone when the status was never known.
    QString text = known
        ? tr("Status word %1, event counter %2").arg(hexWord(it->statusWord)).arg(it->eventCount)
        : QString();
    if (!it->eventStatus)
        text += (text.isEmpty() ? QString() : QStringLiteral("\n"))
            + tr("Last read: %1").arg(statusText(it->eventStatus));
    m_eventLabel->setText(text);
}

// The first failing status, in the order holding, input, event counter, fills the State column in
// red. Otherwise the column shows busy or ready, or stays empty while the events are unknown.
void ModulePage::showState(const QString &path)
{
    const Module &module = m_modules[path];
    QString state;
    for (const ModuleStatus &status :
         {module.holdingStatus, module.inputStatus, module.eventStatus}) {
        if (!status && state.isEmpty())
            state = statusText(status);
    }
    const bool failing = !state.isEmpty();
    if (!failing)
        state = !module.eventsKnown         ? QString()
            : module.statusWord == busyWord ? tr("busy")
                                            : tr("ready");
    module.item->setText(StateColumn, state);
    module.item->setForeground(StateColumn,
                               failing                             ? QColor(0xb0, 0x00, 0x20)
                                   : module.statusWord == busyWord ? QColor(0xa0, 0x60, 0x00)
                                                                   : QColor(0x2e, 0x7d, 0x32));
}

// Fires once per selection. With no module found, it fires as soon as the search ends; with a
// selection, it waits until the objects, both register tables and the event counter have each
// reported.
void ModulePage::checkSettled()
{
    if (m_settled || !m_session || !m_searched)
        return;
    if (!m_selected.isEmpty()) {
        const Module &module = m_modules[m_selected];
        if (!module.objectsRead || !m_holdingSeen || !m_inputSeen || !m_eventsSeen)
            return;
    }
    m_settled = true;
    Q_EMIT settled();
}

// Built from what the widgets show: the line text, the modules in discovery order, and the
// selected module's title, busy text and register rows as "register hex (decimal)".
QString ModulePage::summary() const
{
    QStringList lines;
    lines << tr("line: %1").arg(m_lineLabel->text());
    lines << tr("modules: %1").arg(m_order.join(QStringLiteral(", ")));
    const auto it = m_modules.constFind(m_selected);
    if (it == m_modules.constEnd())
        return lines.join(QLatin1Char('\n'));
    lines << tr("module %1: %2, %3")
                 .arg(m_selected, firstObject(it->objects, {4, 1}), m_busyLabel->text());
    for (const int column : {HoldingHexColumn, InputHexColumn}) {
        QStringList values;
        for (int row = 0; row < m_registers->rowCount(); ++row)
            values << QStringLiteral("%1 %2 (%3)")
                          .arg(m_registers->item(row, RegisterColumn)->text(),
                               m_registers->item(row, column)->text(),
                               m_registers->item(row, column + 1)->text());
        lines << (column == HoldingHexColumn ? tr("holding: %1") : tr("input: %1"))
                     .arg(values.join(QStringLiteral(", ")));
    }
    return lines.join(QLatin1Char('\n'));
}

// Fixed statuses come first. An exception shows its code, name and sender: code 0x02 from module 3
// gives "exception 0x02 (illegal data address) from module 3". Anything else is shown as a hex
// word.
QString ModulePage::statusText(ModuleStatus status)
{
    switch (status.data()) {
    case ModuleStatus::NoError:
        return tr("ok");
    case ModuleStatus::Timeout:
        return tr("no answer (timeout)");
    case ModuleStatus::InvalidReply:
        return tr("no valid reply");
    case ModuleStatus::WriteError:
        return tr("the request could not be written");
    case ModuleStatus::NotOpen:
        return tr("the line is not open");
    }
    if (status.isException()) {
        const QString name = exceptionName(status.exceptionCode());
        return tr("exception %1%2 from module %3")
            .arg(hex(status.exceptionCode(), 2),
                 name.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(name))
            .arg(status.exceptionAddress());
    }
    return tr("device status %1").arg(hexWord(quint16(status.data())));
}
