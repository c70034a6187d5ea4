#include "vyglobal.h"

#include "profile.h"
#include "sqldialect_p.h"
#include "vysql_p.h"

#include <QDate>
#include <QRandomGenerator>
#include <QSqlQuery>
#include <QThread>

#include <limits>

namespace {

using SqlDialect::Engine;

// Each try ends in a commit or in a refusal of the unique key; with the engine's lock taken
// first, a refusal means that something wrote numbers without that lock, which a few tries
// outlast.
const int MaxTries = 8;

enum class Step { Done, TryAgain, Failed };

// The day's largest number in table (0 for none), by the statement given; false after a failed
// read, which is logged.
bool largest(const QSqlDatabase &db, const QString &statement, const QDate &day, qint64 *number)
{
    QSqlQuery query(db);
    if (!query.prepare(statement)) {
        VY_SQL_WARNING(query.lastError());
        return false;
    }
    query.bindValue(QStringLiteral(":date"), day);
    if (!query.exec() || !query.next()) {
        VY_SQL_WARNING(query.lastError());
        return false;
    }
    const QVariant value = query.value(0);
    bool ok = true;
    *number = value.isNull() ? 0 : value.toLongLong(&ok);
    if (!ok) {
        qCWarning(lcProfile).noquote()
            << "reserveSampleNo: the largest sample number of" << day.toString(Qt::ISODate)
            << "reads" << value.toString() << "which is no number";
        return false;
    }
    return true;
}

void rollback(const QSqlDatabase &db)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("rollback")))
        VY_SQL_WARNING(query.lastError());
}

// One transaction: lock, read, take the number, commit. Every query ends before the commit,
// since SQLite refuses to commit while a statement still reads.
Step tryReserve(const QSqlDatabase &db, Engine engine, const QDate &day, int *number)
{
    for (const QString &statement : SqlDialect::beginReservation(engine)) {
        QSqlQuery query(db);
        // PostgreSQL prepares no begin: only the lock's statement, which takes the day, is
        // prepared.
        bool done = false;
        if (statement.contains(QLatin1String(":day"))) {
            query.prepare(statement);
            query.bindValue(QStringLiteral(":day"), int(day.toJulianDay()));
            done = query.exec();
        } else {
            done = query.exec(statement);
        }
        if (!done) {
            const QSqlError error = query.lastError();
            VY_SQL_WARNING(error);
            // A begin that failed left no transaction; a lock that failed left one.
            if (!statement.startsWith(QLatin1String("begin")))
                rollback(db);
            return SqlDialect::isConflict(error, engine) ? Step::TryAgain : Step::Failed;
        }
    }

    qint64 registered = 0;
    qint64 reserved = 0;
    if (!largest(db, SqlDialect::largestSampleNo(engine), day, &registered)
        || !largest(db, SqlDialect::largestReservedNo(engine), day, &reserved)) {
        rollback(db);
        return Step::Failed;
    }
    // Numbering starts at 1; numbers below it hold no place, as for nextSampleNo().
    const qint64 next = qMax<qint64>(qMax(registered, reserved), 0) + 1;
    if (next > std::numeric_limits<int>::max()) {
        qCWarning(lcProfile).noquote()
            << "reserveSampleNo: the largest sample number of" << day.toString(Qt::ISODate) << "is"
            << next - 1 << "and leaves no next number within int";
        rollback(db);
        return Step::Failed;
    }

    {
        QSqlQuery insert(db);
        insert.prepare(QStringLiteral(
            "insert into sample_reservation (date, sampleNo) values(:date, :sampleNo)"));
        insert.bindValue(QStringLiteral(":date"), day);
        insert.bindValue(QStringLiteral(":sampleNo"), int(next));
        if (!insert.exec()) {
            const QSqlError error = insert.lastError();
            rollback(db);
            if (SqlDialect::isUniqueViolation(error, engine)
                || SqlDialect::isConflict(error, engine))
                return Step::TryAgain;
            VY_SQL_WARNING(error);
            return Step::Failed;
        }
    }

    QSqlQuery commit(db);
    if (!commit.exec(QStringLiteral("commit"))) {
        const QSqlError error = commit.lastError();
        // PostgreSQL ends a transaction whose commit failed; SQLite keeps it open.
        rollback(db);
        if (SqlDialect::isConflict(error, engine))
            return Step::TryAgain;
        VY_SQL_WARNING(error);
        return Step::Failed;
    }
    *number = int(next);
    return Step::Done;
}

} // namespace

int reserveSampleNo(const QDate &day)
{
    const QSqlDatabase db = Profile::instance().dataDatabase();
    if (!db.isValid()) {
        if (QSqlDatabase::contains(QStringLiteral("data.db")))
            qWarning("reserveSampleNo: the data database connection belongs to another thread; "
                     "ask on the thread that made the profile");
        else
            qWarning("reserveSampleNo: no data database connection; the profile found no "
                     "installation, or could not use its data database setting");
        return 0;
    }
    if (!day.isValid()) {
        qWarning("reserveSampleNo: no day given");
        return 0;
    }

    const Engine engine = SqlDialect::engineOf(db);
    for (int tries = 1; tries <= MaxTries; ++tries) {
        int number = 0;
        switch (tryReserve(db, engine, day, &number)) {
        case Step::Done:
            return number;
        case Step::Failed:
            return 0;
        case Step::TryAgain:
            break;
        }
        // Apart again, so that those who collided do not meet at the next try as well.
        QThread::msleep(QRandomGenerator::global()->bounded(1u, 2u << tries));
    }
    qWarning().noquote() << "reserveSampleNo: no free sample number of" << day.toString(Qt::ISODate)
                         << "within" << MaxTries
                         << "tries; table sample_reservation kept refusing the next one";
    return 0;
}
