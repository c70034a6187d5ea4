#ifndef MODULEPAGE_H
#define MODULEPAGE_H

#include <modulestatus.h>

#include <QHash>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QStringList>
#include <QWidget>

class ModuleSession;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QThread;
class QTreeWidget;
class QTreeWidgetItem;
class SimulatorProcess;
struct DeviceAddress;

// The device modules of one line in a page: the module tree found on it, each module's
// identification objects, the holding and input registers of the module shown, read live, the
// write of one holding register and the module's busy state (0xFFFF in the status word of its
// event counter).
//
// Every exchange runs on a Modbus::ModuleWorker's thread, the registers through a
// Modbus::ModulePoller, and results come back as callbacks: the page answers at once however
// slow the line is, and a silent module only shows as failing reads. Closing a line hands it
// to a thread of its own, since the operation under way must end first.
//
// The protocol has no discovery, so the tree is found by asking each address from 1 to
// highestAddress() for its event counter, on the line and behind every module found, with a
// short read timeout. A gate answers at once for a child it does not have (exception 0x0B),
// and a module that is no gate refuses the routed request, which ends the search below it; an
// address on the line that nobody has costs the client's five attempts of that timeout.
class ModulePage : public QWidget
{
    Q_OBJECT

public:
    explicit ModulePage(QWidget *parent = nullptr);
    // Waits for lines closed earlier to finish their operation under way.
    ~ModulePage() override;

    // The program started for the address "sim" (default: SimulatorProcess::find()).
    void setSimulatorProgram(const QString &program);
    QString simulatorProgram() const { return m_simulatorProgram; }
    // The highest address asked for on the line and behind each module (default 16), from the
    // next connectTo() on.
    void setHighestAddress(int address);
    int highestAddress() const;
    // The read timeout of the search, in milliseconds; 0 (default): 20 over TCP, 60 on a
    // serial line.
    void setProbeTimeout(int msecs) { m_probeTimeout = msecs; }
    int probeTimeout() const { return m_probeTimeout; }
    // How often the registers and the busy state of the module shown are read (default 500 ms).
    void setPollInterval(int msecs) { m_pollInterval = qMax(msecs, 1); }
    int pollInterval() const { return m_pollInterval; }
    // The module to show once it is found (by default the first one found).
    void setPreferredModule(const QString &path) { m_preferredModule = path; }

    // The text of the address field.
    QString address() const;
    // Closes the line in use and opens `address` (a text DeviceAddress::parse() reads; "sim"
    // starts the simulator program), then looks for its modules. False, with the reason shown
    // and connectionFailed() emitted, when the text is no address; a line that cannot be
    // opened is told the same way later.
    bool connectTo(const QString &address);
    // Closes the line in use, if any, without waiting for it.
    void disconnectDevice();
    bool hasLine() const { return m_session != nullptr; }

    // The modules found so far, parents before their children.
    QStringList modulePaths() const { return m_order; }
    bool isSearching() const { return m_searching; }
    // Shows the module at `path`, once found.
    void selectModule(const QString &path);
    QString selectedModule() const { return m_selected; }
    // The search has ended and the module shown has its objects, registers and busy state
    // (or the failures that took their place).
    bool isSettled() const { return m_settled; }
    // What the page shows, in a few lines of text.
    QString summary() const;

    // A status in words: "no answer (timeout)", "exception 0x02 (illegal data address) from
    // module 5", ...
    static QString statusText(Modbus::ModuleStatus status);

    QLineEdit *addressEdit() const { return m_addressEdit; }
    QPushButton *connectButton() const { return m_connectButton; }
    QLabel *lineLabel() const { return m_lineLabel; }
    QTreeWidget *moduleTree() const { return m_tree; }
    QTreeWidget *objectView() const { return m_objects; }
    QLabel *busyLabel() const { return m_busyLabel; }
    QSpinBox *rangeStart() const { return m_rangeStart; }
    QSpinBox *rangeCount() const { return m_rangeCount; }
    QTableWidget *registerTable() const { return m_registers; }
    QSpinBox *writeAddress() const { return m_writeAddress; }
    QSpinBox *writeValue() const { return m_writeValue; }
    QPushButton *writeButton() const { return m_writeButton; }
    QLabel *writeResult() const { return m_writeResult; }
    QListWidget *eventLog() const { return m_log; }

    // Columns of moduleTree() and registerTable().
    enum TreeColumn { PathColumn, ProductColumn, StateColumn };
    enum RegisterColumn {
        RegisterColumn,
        HoldingHexColumn,
        HoldingColumn,
        InputHexColumn,
        InputColumn
    };

Q_SIGNALS:
    void moduleFound(const QString &path);
    void searchFinished();
    void settled();
    void connectionFailed(const QString &reason);
    // A write of writeButton() ended: success, or why it failed.
    void writeFinished(const QString &path, int address, Modbus::ModuleStatus status);

private:
    // What the page knows of one module.
    struct Module
    {
        QTreeWidgetItem *item = nullptr;
        QVector<QByteArray> objects; // by id; null: the module has no such object
        Modbus::ModuleStatus objectsStatus;
        bool objectsRead = false;
        bool eventsKnown = false;
        quint16 statusWord = 0;
        quint16 eventCount = 0;
        Modbus::ModuleStatus eventStatus;
        Modbus::ModuleStatus holdingStatus;
        Modbus::ModuleStatus inputStatus;
    };
    // A level of the search: the children of `parent` (the line when empty) from `next` on.
    struct Level
    {
        QString parent;
        int next = 1;
    };
    struct Subscription
    {
        QString path;
        bool holding = true;
    };

    void open(const DeviceAddress &line, const QString &description);
    void fail(const QString &reason);
    void showLine(const QString &text, bool failure = false);
    void retire(ModuleSession *session);

    void searchNext();
    void searched(const QString &path, Modbus::ModuleStatus status, quint16 statusWord,
                  quint16 eventCount);
    void addModule(const QString &path);
    void readObjects(const QString &path);

    void showModule();
    void subscribe();
    void readEvents();
    void writeRegister();
    void valuesRead(int id, const QByteArray &values);
    void readStatusChanged(int id, Modbus::ModuleStatus status);
    void log(const QString &path, const QString &what, Modbus::ModuleStatus status);

    void showTitle();
    void showObjects();
    void showBusy();
    void showState(const QString &path);
    void checkSettled();

    QLineEdit *m_addressEdit;
    QSpinBox *m_highest;
    QPushButton *m_connectButton;
    QLabel *m_lineLabel;
    QTreeWidget *m_tree;
    QLabel *m_title;
    QTreeWidget *m_objects;
    QLabel *m_busyLabel;
    QLabel *m_eventLabel;
    QSpinBox *m_rangeStart;
    QSpinBox *m_rangeCount;
    QLabel *m_readState;
    QTableWidget *m_registers;
    QSpinBox *m_writeAddress;
    QSpinBox *m_writeValue;
    QPushButton *m_writeButton;
    QLabel *m_writeResult;
    QListWidget *m_log;

    QString m_simulatorProgram;
    int m_probeTimeout = 0;
    int m_pollInterval = 500;
    QString m_preferredModule;

    SimulatorProcess *m_simulator = nullptr;
    ModuleSession *m_session = nullptr;
    // Context of every callback and poller signal of the line in use: destroyed with the line,
    // so nothing of an earlier line reaches the page.
    QObject *m_context = nullptr;
    QList<QPointer<QThread>> m_retiring;
    QString m_description;
    int m_lineProbeTimeout = 20;
    int m_searchHighest = 16;

    QList<Level> m_levels;
    bool m_searching = false;
    bool m_searched = false;
    QMap<QString, Module> m_modules;
    QStringList m_order;
    QString m_selected;
    QHash<int, Subscription> m_subscriptions;
    bool m_holdingSeen = false;
    bool m_inputSeen = false;
    bool m_eventsSeen = false;
    bool m_eventsInFlight = false;
    bool m_writing = false;
    bool m_settled = false;
};

#endif // MODULEPAGE_H
