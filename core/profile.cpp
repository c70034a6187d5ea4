#include "profile.h"
#include "profile_p.h"

#include "vyglobal.h"
#include "vysql_p.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSettings>
#include <QSqlQuery>

namespace {

// Connection names, which are also the default file names of the databases.
const QString ProfileConnection = QStringLiteral("profile.db");
const QString DataConnection = QStringLiteral("data.db");
const QString QcConnection = QStringLiteral("qc.db");
const QString SyslogConnection = QStringLiteral("syslog.db");

const QString BusyTimeoutOption = QStringLiteral("QSQLITE_BUSY_TIMEOUT=30000");

QSqlDatabase openConnection(const QString &connectionName, const QString &fileName)
{
    // A connection of the same name from an earlier start-up is replaced; removing it first
    // spares Qt's duplicate-name warning without changing the outcome.
    if (QSqlDatabase::contains(connectionName))
        QSqlDatabase::removeDatabase(connectionName);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
    db.setDatabaseName(fileName);
    db.setConnectOptions(BusyTimeoutOption);
    db.open();
    return db;
}

void showStartupProblem(const QString &text)
{
    warning(text, QMessageBox::Ok, QMessageBox::Ok);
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

Profile::~Profile() = default;

// Only the constructors call this, once, right after making the private record.
void Profile::init(const QString &profileName)
{
    const QSettings settings(QStringLiteral("settings.ini"), QSettings::IniFormat);
    const QString name = settings.value(QStringLiteral("db/profile"), profileName).toString();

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
    QSqlDatabase db = openConnection(ProfileConnection, d->profileFile);
    if (!db.isOpen()) {
        // One arg() call for both, so a '%' in the path is not taken for a marker.
        showStartupProblem(
            tr("无法加载配置文件 %1\n%2").arg(d->profileFile, db.lastError().text()));
    }
    if (db.tables(QSql::Tables).isEmpty())
        showStartupProblem(tr("错误的配置文件 %1").arg(d->profileFile));

    // Nobody else can know this object yet, so the cache is filled without the lock.
    QSqlQuery query(db);
    if (query.exec(QStringLiteral("select name, value from profile"))) {
        while (query.next())
            d->values.insert(query.value(0).toString(), query.value(1));
    } else {
        VY_SQL_WARNING(query.lastError());
    }

    const struct
    {
        const QString &connection;
        const char *key;
    } others[] = {
        {DataConnection, "db/data"}, {QcConnection, "db/qc"}, {SyslogConnection, "db/syslog"}};
    for (const auto &other : others) {
        const QString file = settings.value(QLatin1String(other.key), other.connection).toString();
        const QString path = base.filePath(file);
        const QSqlDatabase otherDb = openConnection(other.connection, path);
        if (!otherDb.isOpen())
            showStartupProblem(tr("无法打开数据库文件 %1").arg(path));
        if (otherDb.tables(QSql::Tables).isEmpty())
            showStartupProblem(tr("错误的数据库文件 %1").arg(path));
    }

    // Auto connections: a change made on this object's thread is written before setValue()
    // returns, one made elsewhere is queued here, so all statements run on this thread.
    connect(this, &Profile::valueChanged, this, &Profile::saveValue, Qt::AutoConnection);
    connect(this, &Profile::keyRemoved, this, &Profile::removeKey, Qt::AutoConnection);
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
        if (save)
            d->persisted.insert(key, value);
    }
    if (save)
        Q_EMIT valueChanged(key, value);
}

void Profile::remove(const QString &key)
{
    {
        QWriteLocker locker(&d->lock);
        d->values.remove(key);
        d->persisted.insert(key, QVariant());
    }
    Q_EMIT keyRemoved(key);
}

QStringList Profile::keys() const
{
    QWriteLocker locker(&d->lock);
    return d->values.keys();
}

namespace {

// Writes or deletes the row of key: change is the value of the call (invalid: delete).
void writeRow(ProfilePrivate *d, const QString &key, const QVariant &change)
{
    // Two threads that change one key may have their queued writes run in either order: write
    // the key's latest saved state, which the call that runs last therefore leaves behind.
    QVariant value = change;
    {
        QReadLocker locker(&d->lock);
        const auto it = qAsConst(d->persisted).constFind(key);
        if (it != d->persisted.constEnd())
            value = *it;
    }
    QSqlQuery query(QSqlDatabase::database(ProfileConnection, true));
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

} // namespace

void Profile::saveValue(const QString &key, const QVariant &value)
{
    writeRow(d.get(), key, value);
}

void Profile::removeKey(const QString &key)
{
    writeRow(d.get(), key, QVariant());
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
