#ifndef SIMULATORPROCESS_H
#define SIMULATORPROCESS_H

#include <QObject>
#include <QString>

class QProcess;
class QTimer;

// The simulator program, vysim, serving its module tree on a free TCP port of 127.0.0.1: what
// a window talks to when no device is given. Nothing here blocks the caller until the end:
// ready() tells the address once the program has printed it, failed() why it did not start,
// did not listen in time or ended. The program is ended with this object, and on Linux also
// when the process that started it dies, so that no simulator outlives a crashed window.
class SimulatorProcess : public QObject
{
    Q_OBJECT

public:
    explicit SimulatorProcess(QObject *parent = nullptr);
    // Asks the program to end (SIGTERM, on which it closes its lines) and waits for it a moment.
    ~SimulatorProcess() override;

    // The program to start: vysim (named as this tree builds it) beside the running application
    // (an installed tree, the build tree), else `fallback` when it is executable, else vysim on
    // PATH; empty when there is none.
    static QString find(const QString &fallback = QString());

    // Starts `program` on the tree of `configuration` (a JSON file; empty: the program's own
    // default tree), waiting at most `timeoutMs` for it to listen.
    void start(const QString &program, const QString &configuration, int timeoutMs = 10000);
    QString program() const { return m_program; }
    // socks://127.0.0.1:PORT once ready(), for DeviceDriver.
    QString address() const { return m_address; }
    bool isRunning() const;

Q_SIGNALS:
    void ready(const QString &address);
    // Once a start, also when the program ends after ready().
    void failed(const QString &reason);

private:
    void readOutput();
    void fail(const QString &reason);

    QProcess *m_process;
    QTimer *m_timeout;
    QString m_program;
    QString m_address;
    QByteArray m_output;
    bool m_failed = false;
};

#endif // SIMULATORPROCESS_H
