/*
 * Starts the vyctl executable built next to the test binary and turns its output and exit into a
 * VyctlRun. runVyctl does the start and finish in one call, and VyctlProcess lets a test signal
 * the process between them. Size limits set before start() are applied in the child by limitChild,
 * through setupChildProcess on Qt 5 and through the child process modifier on Qt 6.
 */
#include "vyctlprocess.h"

#include <QCoreApplication>
#include <QJsonDocument>

#include <csignal>
#include <sys/resource.h>

QJsonObject VyctlRun::json() const
{
    // Output that is not a JSON object yields an empty QJsonObject.
    return QJsonDocument::fromJson(out).object();
}

VyctlRun runVyctl(const QStringList &arguments, const QString &workingDirectory,
                  const QString &stderrFile)
{
    VyctlProcess process;
    if (!stderrFile.isEmpty())
        process.setStandardErrorFile(stderrFile, QIODevice::Append);
    process.start(arguments, workingDirectory);
    return process.finish();
}

VyctlProcess::VyctlProcess(QObject *parent)
    : QProcess(parent)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // On Qt 6 the limits are installed through the modifier, because setupChildProcess no longer
    // exists there.
    setChildProcessModifier([this]() { limitChild(); });
#endif
}

VyctlProcess::~VyctlProcess()
{
    // A process still running when the object dies is killed and reaped first.
    if (state() != QProcess::NotRunning) {
        kill();
        waitForFinished();
    }
}

void VyctlProcess::start(const QStringList &arguments, const QString &workingDirectory)
{
    if (!workingDirectory.isEmpty())
        setWorkingDirectory(workingDirectory);
    QProcess::start(QCoreApplication::applicationDirPath()
                        + QStringLiteral("/vyctl" VY_TOOL_SUFFIX),
                    arguments);
}

bool VyctlProcess::interrupt(int signal)
{
    const qint64 pid = processId();
    // A process that never started has no pid, which gives false instead of signalling pid 0.
    return pid > 0 && ::kill(pid_t(pid), signal) == 0;
}

VyctlRun VyctlProcess::finish(int timeoutMs)
{
    VyctlRun run;
    // On timeout the process is killed, exitCode stays at -1, and no output is collected.
    if (!waitForFinished(timeoutMs)) {
        kill();
        waitForFinished();
        run.err = "vyctl did not finish: " + errorString().toUtf8();
        return run;
    }
    run.out = readAllStandardOutput();
    run.err = readAllStandardError();
    run.exitCode = exitStatus() == QProcess::NormalExit ? exitCode() : -2;
    if (exitStatus() == QProcess::CrashExit)
        run.signal = exitCode(); // QProcess gives the terminating signal as the code of a crash
    return run;
}

// Runs in the child between fork and exec: only async-signal-safe calls here.
void VyctlProcess::limitChild()
{
    if (m_fileSizeLimit >= 0) {
        ::signal(SIGXFSZ, SIG_IGN); // an ignored signal stays ignored across exec
        const rlimit limit{rlim_t(m_fileSizeLimit), rlim_t(m_fileSizeLimit)};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (m_memoryLimit >= 0) {
        const rlimit limit{rlim_t(m_memoryLimit), rlim_t(m_memoryLimit)};
        ::setrlimit(RLIMIT_AS, &limit);
    }
}
