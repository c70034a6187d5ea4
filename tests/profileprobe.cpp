// Runs the profile start-up in a process of its own, so that a test can choose the executable's
// directory (by copying this program) as well as the current directory, or hold a database
// locked from outside. Prints one JSON object:
// {"workdir": ..., "databases": {"profile.db": name, ...}, "messages": [...]}.
// With --workers N, N threads make saved changes to the profile right before the process ends
// (see TempInstallation::changeFromWorkers), and "values" holds the cache's values afterwards.
// The profile is the process-wide one, so it ends as an application's does: after main().
#include <QApplication>
#include <QCommandLineParser>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include "messageboxcloser.h"
#include "profile.h"
#include "tempinstallation.h"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption workersOption(QStringLiteral("workers"),
                                           QStringLiteral("Threads that change the profile."),
                                           QStringLiteral("count"), QStringLiteral("0"));
    parser.addOption(workersOption);
    parser.process(app);
    bool ok = false;
    const int workers = parser.value(workersOption).toInt(&ok);
    if (!ok || workers < 0)
        return 2;

    MessageBoxCloser closer;
    Profile &profile = Profile::instance();

    QJsonObject databases;
    const QSqlDatabase all[] = {profile.database(), profile.dataDatabase(), profile.qcDatabase(),
                                profile.syslogDatabase()};
    for (const QSqlDatabase &db : all) {
        if (db.isValid())
            databases.insert(db.connectionName(), db.databaseName());
    }
    QJsonObject out{{QStringLiteral("workdir"), profile.workdir().absolutePath()},
                    {QStringLiteral("appdir"), QCoreApplication::applicationDirPath()},
                    {QStringLiteral("databases"), databases},
                    {QStringLiteral("messages"), QJsonArray::fromStringList(closer.texts())}};
    if (workers > 0) {
        if (!TempInstallation::changeFromWorkers(profile, workers, 50))
            return 1;
        out.insert(QStringLiteral("values"),
                   QJsonObject::fromVariantMap(TempInstallation::cachedValues(profile)));
    }
    QTextStream(stdout) << QJsonDocument(out).toJson(QJsonDocument::Compact) << '\n';
    return 0;
}
