// Runs the profile start-up in a process of its own, so that a test can choose the executable's
// directory (by copying this program) as well as the current directory. Prints one JSON object:
// {"workdir": ..., "databases": {"profile.db": name, ...}, "messages": [...]}.
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include "messageboxcloser.h"
#include "profile.h"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    MessageBoxCloser closer;
    Profile profile;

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
    QTextStream(stdout) << QJsonDocument(out).toJson(QJsonDocument::Compact) << '\n';
    return 0;
}
