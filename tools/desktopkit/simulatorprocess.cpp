/*
 * Starts the simulator program as a child process, waits for it to print the address it listens
 * on, then emits either ready(address) or failed(reason). start() resets the state and arms a
 * single-shot timer. readOutput() collects standard output until the first complete listening line
 * stops the timer. The timer, a failure to start and any exit of the process all go through
 * fail(), which emits once per start(). On Linux the child is set to receive SIGTERM when its
 * starter dies; the destructor terminates a running child and kills it if it lingers.
 */
#include "simulatorprocess.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace {

#ifdef VYCORE_SIMULATOR_NAME
// The build may give the program another name through VYCORE_SIMULATOR_NAME.
const char programName[] = VYCORE_SIMULATOR_NAME;
#else
const char programName[] = "vysim";
#endif

#ifdef Q_OS_LINUX
// Set by start() before the fork, so the child can compare it with its own parent.
pid_t starterPid = 0;
#endif

// Runs in the child between fork and exec: the simulator gets SIGTERM when its starter dies.
void endWithStarter()
{
#ifdef Q_OS_LINUX
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The starter may have died before the line above.
    if (::getppid() != starterPid)
        ::_exit(1);
#endif
}

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
// Before Qt 6, the child-side hook is a QProcess subclass overriding setupChildProcess(); Qt 6
// installs the same function at the setChildProcessModifier() call instead.
class ChildProcess : public QProcess
{
public:
    using QProcess::QProcess;

protected:
    void setupChildProcess() override { endWithStarter(); }
};
#endif

} // namespace

SimulatorProcess::SimulatorProcess(QObject *parent)
    : QObject(parent)
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    , m_process(new ChildProcess(this))
#else
    , m_process(new QProcess(this))
#endif
    , m_timeout(new QTimer(this))
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    m_process->setChildProcessModifier(endWithStarter);
#endif
    m_timeout->setSingleShot(true);
    // The reason is given before the kill. The kill ends the process, and the finished handler
    // calls fail() again, but m_failed keeps that second reason from being emitted.
    connect(m_timeout, &QTimer::timeout, this, [this] {
        fail(tr("%1 did not start listening within %2 s")
                 .arg(QDir::toNativeSeparators(m_program))
                 .arg(m_timeout->interval() / 1000));
        m_process->kill();
    });
    connect(m_process, &QProcess::readyReadStandardOutput, this, &SimulatorProcess::readOutput);
    // Only FailedToStart is reported here; a running program that ends is reported by the finished
    // handler.
    connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            fail(tr("cannot start %1: %2")
                     .arg(QDir::toNativeSeparators(m_program), m_process->errorString()));
    });
    connect(m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this](int exitCode, QProcess::ExitStatus status) {
                // Whatever the program wrote to standard error is appended to the reason.
                const QString said =
                    QString::fromLocal8Bit(m_process->readAllStandardError()).trimmed();
                const QString how = status == QProcess::CrashExit
                    ? tr("crashed")
                    : tr("ended with exit code %1").arg(exitCode);
                fail(said.isEmpty() ? tr("the simulator %1").arg(how)
                                    : tr("the simulator %1: %2").arg(how, said));
            });
}

SimulatorProcess::~SimulatorProcess()
{
    // Disconnecting first keeps the shutdown below from emitting failed() from a dying object.
    m_process->disconnect(this);
    if (m_process->state() == QProcess::NotRunning)
        return;
    // The program gets two seconds to end after SIGTERM, then is killed and waited on for one more
    // second.
    m_process->terminate();
    if (!m_process->waitForFinished(2000)) {
        m_process->kill();
        m_process->waitForFinished(1000);
    }
}

QString SimulatorProcess::find(const QString &fallback)
{
    // The search order is: beside the application, then the given fallback, then PATH, where an
    // empty result means nothing was found.
    const QFileInfo beside(QDir(QCoreApplication::applicationDirPath()),
                           QLatin1String(programName));
    if (beside.isFile() && beside.isExecutable())
        return beside.absoluteFilePath();
    const QFileInfo given(fallback);
    if (!fallback.isEmpty() && given.isFile() && given.isExecutable())
        return given.absoluteFilePath();
    return QStandardPaths::findExecutable(QLatin1String(programName));
}

void SimulatorProcess::start(const QString &program, const QString &configuration, int timeoutMs)
{
    m_program = program;
    m_address.clear();
    m_output.clear();
    m_failed = false;
#ifdef Q_OS_LINUX
    // Recorded before the process starts, for the check that endWithStarter() makes in the child.
    starterPid = ::getpid();
#endif
    QStringList arguments;
    if (!configuration.isEmpty())
        arguments << QStringLiteral("--config") << configuration;
    arguments << QStringLiteral("--tcp") << QStringLiteral("0");
    m_timeout->start(timeoutMs);
    m_process->start(program, arguments);
}

bool SimulatorProcess::isRunning() const
{
    return m_process->state() != QProcess::NotRunning;
}

void SimulatorProcess::readOutput()
{
    m_output += m_process->readAllStandardOutput();
    // Once the address is known, later output is only collected.
    if (!m_address.isEmpty())
        return;
    // The program prints where it listens as soon as it does, on a line of its own; a line
    // counts once it is complete.
    static const QRegularExpression listening(
        QStringLiteral("^127\\.0\\.0\\.1:([0-9]{1,5})\\r?\\n"),
        QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = listening.match(QString::fromLatin1(m_output));
    if (!match.hasMatch())
        return;
    m_timeout->stop();
    m_address = QStringLiteral("socks://127.0.0.1:%1").arg(match.captured(1));
    Q_EMIT ready(m_address);
}

void SimulatorProcess::fail(const QString &reason)
{
    // One reason a start: a program killed for its silence also ends, and says so again.
    m_timeout->stop();
    // Only start() clears m_failed, so each start reports one failure at most.
    if (m_failed)
        return;
    m_failed = true;
    Q_EMIT failed(reason);
}
