#include "profile.h"
#include "profile_p.h"

#include "sqldialect_p.h"
#include "vyglobal.h"
#include "vylogging_p.h"
#include "vysql_p.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMutex>
#include <QSettings>
#include <QSqlQuery>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// Connection names, which are also the default file names of the databases.
const QString ProfileConnection = QStringLiteral("profile.db");
const QString DataConnection = QStringLiteral("data.db");
const QString QcConnection = QStringLiteral("qc.db");
const QString SyslogConnection = QStringLiteral("syslog.db");

// How long a statement waits for a lock that another connection holds before it fails.
const int DefaultBusyTimeout = 30000;

// settings.ini's db/busy_timeout (milliseconds, 0 or more) replaces the default: for storage
// where half a minute is too short or too long, and for tests that must not wait that long.
int busyTimeout(const QSettings &settings)
{
    const QVariant setting = settings.value(QStringLiteral("db/busy_timeout"));
    if (!setting.isValid())
        return DefaultBusyTimeout;
    bool ok = false;
    const int msecs = setting.toInt(&ok);
    if (ok && msecs >= 0)
        return msecs;
    qCWarning(lcProfile).noquote() << "settings.ini: db/busy_timeout" << setting.toString()
                                   << "is no number of milliseconds; using" << DefaultBusyTimeout;
    return DefaultBusyTimeout;
}

QSqlDatabase openConnection(const QString &connectionName, const QString &fileName, int busyTimeout)
{
    // A connection of the same name from an earlier start-up is replaced; removing it first
    // spares Qt's duplicate-name warning without changing the outcome.
    if (QSqlDatabase::contains(connectionName))
        QSqlDatabase::removeDatabase(connectionName);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
    db.setDatabaseName(fileName);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeout));
    db.open();
    return db;
}

// Whether db lists tables, as QSqlDatabase::tables() tells, but keeping the error that tables()
// swallows: a database that another connection keeps locked past the busy timeout lists none,
// and that makes it no wrong file.
bool hasTables(const QSqlDatabase &db, QSqlError *error)
{
    if (!db.isOpen())
        return false;
    QSqlQuery query(db);
    if (!query.exec(SqlDialect::anyTable(SqlDialect::engineOf(db)))) {
        *error = query.lastError();
        return false;
    }
    return query.next();
}

bool isBusy(const QSqlError &error)
{
    // SQLITE_BUSY or SQLITE_LOCKED, also as the low byte of an extended result code.
    const int code = error.nativeErrorCode().toInt() & 0xff;
    return error.type() != QSqlError::NoError && (code == 5 || code == 6);
}

QString busyText(const QSqlError &error)
{
    return Profile::tr("数据库忙或被锁定：%1").arg(error.text());
}

void showStartupProblem(const QString &text)
{
    warning(text, QMessageBox::Ok, QMessageBox::Ok);
}

// A database on a PostgreSQL server (see SqlDialect::ServerAddress): its problems reach the user
// in the boxes of a database file, with the reason or the server's own words beneath. A refused
// setting leaves no connection of that name, so nothing reaches a server it does not name.
void openServerDatabase(const QString &connection, const QString &setting, bool allowed,
                        int timeout)
{
    const SqlDialect::ServerAddress address = SqlDialect::ServerAddress::parse(setting);
    QString refusal = address.errorString();
    if (!allowed)
        refusal = Profile::tr(
            "只有数据和质控数据库可以放在数据库服务器上，配置和系统日志数据库是本地文件");
    else if (refusal.isEmpty() && !QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")))
        refusal = Profile::tr("缺少 Qt 的 PostgreSQL 驱动 (QPSQL)");
    if (!refusal.isEmpty()) {
        if (QSqlDatabase::contains(connection))
            QSqlDatabase::removeDatabase(connection);
        showStartupProblem(
            Profile::tr("无法打开数据库文件 %1\n%2").arg(address.display(), refusal));
        return;
    }
    const QSqlDatabase db = address.open(connection, timeout);
    if (!db.isOpen())
        showStartupProblem(
            Profile::tr("无法打开数据库文件 %1\n%2").arg(address.display(), db.lastError().text()));
    QSqlError error;
    if (hasTables(db, &error))
        return;
    if (SqlDialect::isBusy(error, SqlDialect::Engine::PostgreSQL))
        showStartupProblem(
            Profile::tr("无法打开数据库文件 %1\n%2").arg(address.display(), busyText(error)));
    else
        showStartupProblem(Profile::tr("错误的数据库文件 %1").arg(address.display()));
}

// Writes the row of key as value leaves it: the value, or no row for an invalid one.
void writeRow(const QSqlDatabase &db, const QString &key, const QVariant &value)
{
    QSqlQuery query(db);
    if (value.isValid()) {
        query.prepare(QStringLiteral("insert or replace into profile (name, value) values(?,?)"));
        query.addBindValue(key);
        query.addBindValue(value);
    } else {
        query.prepare(QStringLiteral("delete from profile where name = ?"));
        query.addBindValue(key);
    }
    // The cache already holds the change; a failed write is only logged.
    if (!query.exec())
        VY_SQL_WARNING(query.lastError());
}

// Writes every change still pending, oldest first. Changes made on other threads wait as queued
// calls, which Qt drops with the profile and with the application object; this writes what they
// would have written.
void writeAllPending(ProfilePrivate *d)
{
    std::vector<std::pair<QString, ProfilePrivate::Pending>> left;
    {
        QWriteLocker locker(&d->lock);
        for (auto it = d->pending.cbegin(); it != d->pending.cend(); ++it)
            left.emplace_back(it.key(), it.value());
        d->pending.clear();
    }
    if (left.empty())
        return;
    std::sort(left.begin(), left.end(),
              [](const auto &a, const auto &b) { return a.second.order < b.second.order; });
    const QSqlDatabase db = QSqlDatabase::database(ProfileConnection, true);
    if (!db.isValid()) {
        QStringList keys;
        for (const auto &change : left)
            keys.append(change.first);
        qCWarning(lcProfile).noquote()
            << "no profile connection on this thread; unwritten changes of"
            << keys.join(QLatin1String(", ")) << "are lost";
        return;
    }
    for (const auto &change : left)
        writeRow(db, change.first, change.second.value);
}

// The profiles that write to their database. QtSql removes every connection when the
// application object goes, in a post routine of its own, which is before the process-wide
// profile ends; writePendingOfAll, added after it and so run before it, writes what is pending.
struct ProfileRegistry
{
    QMutex mutex;
    QList<ProfilePrivate *> profiles;
};

ProfileRegistry &profileRegistry()
{
    static ProfileRegistry registry;
    return registry;
}

void writePendingOfAll()
{
    ProfileRegistry &registry = profileRegistry();
    QMutexLocker locker(&registry.mutex);
    for (ProfilePrivate *d : qAsConst(registry.profiles))
        writeAllPending(d);
}

} // namespace

Profile::Profile(QObject *parent)
    : Profile(ProfileConnection, parent)
{ }

Profile::Profile(const QString &profileName, QObject *parent)
    : QObject(parent)
    , d(new ProfilePrivate)
{
    init(profileName);
}

Profile::~Profile()
{
    {
        ProfileRegistry &registry = profileRegistry();
        QMutexLocker locker(&registry.mutex);
        registry.profiles.removeOne(d.get());
    }
    writeAllPending(d.get());
}

// Only the constructors call this, once, right after making the private record.
void Profile::init(const QString &profileName)
{
    const QSettings settings(QStringLiteral("settings.ini"), QSettings::IniFormat);
    const QString name = settings.value(QStringLiteral("db/profile"), profileName).toString();
    const int timeout = busyTimeout(settings);

    QStringList candidates{QStringLiteral(".")};
    // Without an application object there is no executable directory to ask for.
    if (QCoreApplication::instance())
        candidates.append(QCoreApplication::applicationDirPath());
    candidates.append(QStringLiteral("release"));

    bool found = false;
    QDir base;
    for (const QString &candidate : qAsConst(candidates)) {
        base = QDir(candidate);
        // A directory of that name cannot be the database; the search goes on past it.
        if (QFileInfo(base.filePath(name)).isFile()) {
            found = true;
            break;
        }
    }
    if (!found) {
        showStartupProblem(tr("找不到配置文件 %1").arg(name));
        return;
    }

    d->profileFile = base.filePath(name);
    QSqlDatabase db = openConnection(ProfileConnection, d->profileFile, timeout);
    // One arg() call for both texts, so a '%' in the path is not taken for a marker.
    if (!db.isOpen())
        showStartupProblem(
            tr("无法加载配置文件 %1\n%2").arg(d->profileFile, db.lastError().text()));
    QSqlError tablesError;
    if (!hasTables(db, &tablesError)) {
        if (isBusy(tablesError))
            showStartupProblem(
                tr("无法加载配置文件 %1\n%2").arg(d->profileFile, busyText(tablesError)));
        else
            showStartupProblem(tr("错误的配置文件 %1").arg(d->profileFile));
    }

    // Nobody else can know this object yet, so the cache is filled without the lock. A locked
    // database would only keep start-up waiting out the timeout once more.
    if (!isBusy(tablesError)) {
        QSqlQuery query(db);
        if (query.exec(QStringLiteral("select name, value from profile"))) {
            while (query.next())
                d->values.insert(query.value(0).toString(), query.value(1));
        } else {
            VY_SQL_WARNING(query.lastError());
        }
    }

    const struct
    {
        const QString &connection;
        const char *key;
    } others[] = {
        {DataConnection, "db/data"}, {QcConnection, "db/qc"}, {SyslogConnection, "db/syslog"}};
    for (const auto &other : others) {
        const QString file = settings.value(QLatin1String(other.key), other.connection).toString();
        // The databases a laboratory's desktops share may be on a server; the system log stays
        // with its desktop.
        if (SqlDialect::ServerAddress::isServerAddress(file)) {
            openServerDatabase(other.connection, file, other.connection != SyslogConnection,
                               timeout);
            continue;
        }
        const QString path = base.filePath(file);
        const QSqlDatabase otherDb = openConnection(other.connection, path, timeout);
        if (!otherDb.isOpen())
            showStartupProblem(tr("无法打开数据库文件 %1").arg(path));
        QSqlError error;
        if (hasTables(otherDb, &error))
            continue;
        if (isBusy(error))
            showStartupProblem(tr("无法打开数据库文件 %1\n%2").arg(path, busyText(error)));
        else
            showStartupProblem(tr("错误的数据库文件 %1").arg(path));
    }

    // Auto connections: a change made on this object's thread is written before setValue()
    // returns, one made elsewhere is queued here, so all statements run on this thread.
    connect(this, &Profile::valueChanged, this, &Profile::saveValue, Qt::AutoConnection);
    connect(this, &Profile::keyRemoved, this, &Profile::removeKey, Qt::AutoConnection);
    d->persisting = true;
    {
        ProfileRegistry &registry = profileRegistry();
        QMutexLocker locker(&registry.mutex);
        registry.profiles.append(d.get());
    }
    // Routines run in the reverse order of their adding: re-adding keeps this one ahead of the
    // one that QtSql added when the first connection was made.
    qRemovePostRoutine(writePendingOfAll);
    qAddPostRoutine(writePendingOfAll);
}

Profile &Profile::instance()
{
    static Profile profile;
    return profile;
}

QSqlDatabase Profile::database() const
{
    return QSqlDatabase::database(ProfileConnection, true);
}

QSqlDatabase Profile::dataDatabase() const
{
    return QSqlDatabase::database(DataConnection, true);
}

QSqlDatabase Profile::qcDatabase() const
{
    return QSqlDatabase::database(QcConnection, true);
}

QSqlDatabase Profile::syslogDatabase() const
{
    return QSqlDatabase::database(SyslogConnection, true);
}

QDir Profile::workdir() const
{
    return d->workdir;
}

QVariant Profile::value(const QString &key, const QVariant &defaultValue)
{
    {
        QReadLocker locker(&d->lock);
        // constFind: readers share the lock, so the hash must not detach here.
        const auto it = qAsConst(d->values).constFind(key);
        if (it != d->values.constEnd())
            return it->isValid() ? *it : defaultValue;
    }
    QWriteLocker locker(&d->lock);
    // Another thread may have stored a value since the shared lookup; it must survive, so the
    // key is registered only while it is still absent.
    if (!d->values.contains(key))
        d->values.insert(key, QVariant());
    return defaultValue;
}

QVariant Profile::value2(const QString &key1, const QString &key2, const QVariant &defaultValue)
{
    const QVariant first = value(key1, QVariant());
    if (first.isValid())
        return first;
    return value(key2, defaultValue);
}

QVariant Profile::value3(const QString &key1, const QString &key2, const QString &key3,
                         const QVariant &defaultValue)
{
    const QVariant first = value(key1, QVariant());
    if (first.isValid())
        return first;
    return value2(key2, key3, defaultValue);
}

void Profile::setValue(const QString &key, const QVariant &value, bool save)
{
    {
        QWriteLocker locker(&d->lock);
        d->values.insert(key, value);
        if (save && d->persisting)
            d->pending.insert(key, {value, ++d->changes});
    }
    if (save)
        Q_EMIT valueChanged(key, value);
}

void Profile::remove(const QString &key)
{
    {
        QWriteLocker locker(&d->lock);
        d->values.remove(key);
        if (d->persisting)
            d->pending.insert(key, {QVariant(), ++d->changes});
    }
    Q_EMIT keyRemoved(key);
}

QStringList Profile::keys() const
{
    QWriteLocker locker(&d->lock);
    return d->values.keys();
}

namespace {

// Writes what is pending for key, if anything.
void writePending(ProfilePrivate *d, const QString &key)
{
    QVariant value;
    {
        QWriteLocker locker(&d->lock);
        const auto it = d->pending.find(key);
        if (it == d->pending.end())
            return;
        value = it->value;
        d->pending.erase(it);
    }
    writeRow(QSqlDatabase::database(ProfileConnection, true), key, value);
}

} // namespace

// Both slots write the key's pending state rather than their argument (see ProfilePrivate).
void Profile::saveValue(const QString &key, const QVariant &)
{
    writePending(d.get(), key);
}

void Profile::removeKey(const QString &key)
{
    writePending(d.get(), key);
}

// Every typed setting is a view of the key of its own name: the getter wraps the caller's
// default in a variant of the setting's type and converts whatever comes back (a value read
// from the table may be text or a number); a failed conversion gives the empty value, not the
// default. qvariant_cast already behaves so.
#define VYCORE_PROFILE_DEFINE(Type, name) \
    Type Profile::name(const Type &defaultValue) \
    { \
        return qvariant_cast<Type>( \
            value(QStringLiteral(#name), QVariant::fromValue(defaultValue))); \
    } \
    void Profile::set_##name(const Type &value, bool save) \
    { \
        setValue(QStringLiteral(#name), QVariant::fromValue(value), save); \
    }
VYCORE_PROFILE_SETTINGS(VYCORE_PROFILE_DEFINE)
#undef VYCORE_PROFILE_DEFINE

// Evaluated on every call, so a translated default follows the translators installed then.
#define VYCORE_PROFILE_DEFINE_DEFAULT(Type, name, defaultValue) \
    Type Profile::default_##name() \
    { \
        return defaultValue; \
    }
VYCORE_PROFILE_SETTINGS_WITH_DEFAULTS(VYCORE_PROFILE_DEFINE_DEFAULT)
#undef VYCORE_PROFILE_DEFINE_DEFAULT

QVariant Profile::defaultValue(const QString &key)
{
#define VYCORE_PROFILE_DEFAULT_FOR_KEY(Type, name) \
    if (key == QLatin1String(#name)) \
        return QVariant::fromValue(default_##name());
    VYCORE_PROFILE_SETTINGS(VYCORE_PROFILE_DEFAULT_FOR_KEY)
#undef VYCORE_PROFILE_DEFAULT_FOR_KEY
    return QVariant();
}
