#include "vyctlprocess.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QProcess>

QJsonObject VyctlRun::json() const
{
    return QJsonDocument::fromJson(out).object();
}

VyctlRun runVyctl(const QStringList &arguments, const QString &workingDirectory,
                  const QString &stderrFile)
{
    QProcess process;
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    if (!stderrFile.isEmpty())
        process.setStandardErrorFile(stderrFile, QIODevice::Append);
    process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/vyctl"), arguments);
    VyctlRun run;
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        run.err = "vyctl did not finish: " + process.errorString().toUtf8();
        return run;
    }
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    return run;
}
