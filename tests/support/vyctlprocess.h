#ifndef VYCTLPROCESS_H
#define VYCTLPROCESS_H

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

// What one run of vyctl printed and how it ended. exitCode is -2 for a crash, -1 when vyctl
// did not finish in time (err then says so); signal is the signal that ended a crashed run.
struct VyctlRun
{
    int exitCode = -1;
    int signal = 0;
    QByteArray out;
    QByteArray err;
    QJsonObject json() const;
};

// Runs the vyctl built beside the test executable. stderrFile, when given, receives standard
// error (appended) instead of `err`.
VyctlRun runVyctl(const QStringList &arguments, const QString &workingDirectory = QString(),
                  const QString &stderrFile = QString());

// vyctl started and left running, for tests that act on it meanwhile (a signal, a limit):
//
//     VyctlProcess process;
//     process.setFileSizeLimit(2048);           // optional, before start()
//     process.start({"--device", ..., "write-file", ...});
//     ... wait for evidence that it is busy ...
//     process.interrupt(SIGINT);
//     const VyctlRun run = process.finish();
class VyctlProcess : public QProcess
{
public:
    explicit VyctlProcess(QObject *parent = nullptr);
    ~VyctlProcess() override;

    // Largest file the child may write (RLIMIT_FSIZE); a write past it fails with EFBIG instead
    // of raising SIGXFSZ. Negative: no limit.
    void setFileSizeLimit(qint64 bytes) { m_fileSizeLimit = bytes; }
    // Largest address space of the child (RLIMIT_AS). Negative: no limit.
    void setMemoryLimit(qint64 bytes) { m_memoryLimit = bytes; }

    void start(const QStringList &arguments, const QString &workingDirectory = QString());
    bool interrupt(int signal);
    // Waits at most timeoutMs for the end (then kills it) and collects the output.
    VyctlRun finish(int timeoutMs = 120000);

protected:
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    void setupChildProcess() override
    {
        limitChild();
    }
#endif

private:
    // Runs in the child before exec: Qt 5 through setupChildProcess(), Qt 6 through the child
    // process modifier.
    void limitChild();

    qint64 m_fileSizeLimit = -1;
    qint64 m_memoryLimit = -1;
};

#endif // VYCTLPROCESS_H
