// Holds the write lock of an SQLite file for a while, from a process of its own:
//     sqlitelocker FILE MSECS
// Prints "locked" once it holds the lock and "committed" once it has given it up.
#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTextStream>
#include <QThread>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3)
        return 2;
    QTextStream out(stdout);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
        db.setDatabaseName(args.at(1));
        QSqlQuery query(db);
        if (!db.open() || !query.exec(QStringLiteral("begin exclusive"))
            || !query.exec(QStringLiteral("insert or replace into profile (name, value) "
                                          "values ('locker', 1)"))) {
            out << "failed " << db.lastError().text() << query.lastError().text() << Qt::endl;
            return 1;
        }
        out << "locked" << Qt::endl;
        QThread::msleep(args.at(2).toULong());
        if (!query.exec(QStringLiteral("commit")))
            return 1;
        out << "committed" << Qt::endl;
    }
    QSqlDatabase::removeDatabase(QSqlDatabase::defaultConnection);
    return 0;
}
