#include "sqldialect_p.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

namespace SqlDialect {

Engine engineOf(const QSqlDatabase &db)
{
    return db.driverName() == QLatin1String("QPSQL") ? Engine::PostgreSQL : Engine::SQLite;
}

QString largestSampleNo(Engine engine)
{
    if (engine == Engine::SQLite)
        return QStringLiteral(
            "select max(cast(sampleNo as integer)) from patient where date=:date");
    // Leading blanks, a sign and digits, as SQLite's cast reads them; numeric holds any length
    // before the clamp to bigint.
    return QStringLiteral(
        "select max(cast(least(greatest(cast(coalesce(substring(cast(sampleNo as text) from "
        "'^\\s*([+-]?[0-9]+)'), '0') as numeric), -9223372036854775808), 9223372036854775807) "
        "as bigint)) from patient where date=:date");
}

QString largestReservedNo(Engine)
{
    return QStringLiteral("select max(sampleNo) from sample_reservation where date=:date");
}

QString anyTable(Engine engine)
{
    if (engine == Engine::SQLite)
        return QStringLiteral("select 1 from sqlite_master where type = 'table' limit 1");
    // The tables the connection reaches unqualified, as the library's statements name them.
    return QStringLiteral("select 1 from pg_catalog.pg_tables where schemaname = "
                          "any (current_schemas(false)) limit 1");
}

QStringList beginReservation(Engine engine)
{
    if (engine == Engine::SQLite)
        return {QStringLiteral("begin immediate")};
    // The first key marks the lock as the sample numbering's among the database's advisory
    // locks ("vy" and 1), the second is the day (its Julian day number).
    return {QStringLiteral("begin isolation level read committed"),
            QStringLiteral("select pg_advisory_xact_lock(1987641345, :day)")};
}

namespace {

// SQLite's primary result code, also when the driver reports an extended one.
int sqliteCode(const QSqlError &error)
{
    return error.nativeErrorCode().toInt() & 0xff;
}

} // namespace

bool isBusy(const QSqlError &error, Engine engine)
{
    if (error.type() == QSqlError::NoError)
        return false;
    if (engine == Engine::SQLite) {
        const int code = sqliteCode(error); // SQLITE_BUSY, SQLITE_LOCKED
        return code == 5 || code == 6;
    }
    // lock_not_available: lock_timeout ran out.
    return error.nativeErrorCode() == QLatin1String("55P03");
}

bool isUniqueViolation(const QSqlError &error, Engine engine)
{
    if (error.type() == QSqlError::NoError)
        return false;
    // SQLITE_CONSTRAINT, whose extended codes tell unique and primary keys apart only when the
    // driver hands them on.
    if (engine == Engine::SQLite)
        return sqliteCode(error) == 19;
    return error.nativeErrorCode() == QLatin1String("23505");
}

bool isConflict(const QSqlError &error, Engine engine)
{
    if (engine == Engine::SQLite || error.type() == QSqlError::NoError)
        return false;
    const QString state = error.nativeErrorCode();
    return state == QLatin1String("40001") || state == QLatin1String("40P01");
}

namespace {

QString tr(const char *text)
{
    // The profile shows these in its start-up messages, in its own translation context.
    return QCoreApplication::translate("Profile", text);
}

// libpq's keywords are lower-case words; anything else would reach the connection string
// unquoted.
const QRegularExpression keywordPattern(QStringLiteral("^[a-z_]+$"));

QString quoted(const QString &value)
{
    QString text = value;
    text.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    text.replace(QLatin1Char('\''), QLatin1String("\\'"));
    return QLatin1Char('\'') + text + QLatin1Char('\'');
}

// The setting without its password, for a message: the user part of the authority keeps its
// name only, and a password item loses its value.
QString withoutPassword(const QString &setting)
{
    QString text = setting;
    text.replace(QRegularExpression(QStringLiteral("^([A-Za-z]+://[^:@/?]*):[^@/?]*@")),
                 QStringLiteral("\\1:***@"));
    text.replace(QRegularExpression(QStringLiteral("([?&]password=)[^&]*")),
                 QStringLiteral("\\1***"));
    return text;
}

} // namespace

bool ServerAddress::isServerAddress(const QString &setting)
{
    return setting.startsWith(QLatin1String("postgresql://"), Qt::CaseInsensitive)
        || setting.startsWith(QLatin1String("postgres://"), Qt::CaseInsensitive);
}

ServerAddress ServerAddress::parse(const QString &setting)
{
    ServerAddress address;
    address.m_display = withoutPassword(setting);
    const QUrl url(setting, QUrl::StrictMode);
    if (!url.isValid()) {
        address.m_error = tr("不是有效的 PostgreSQL 地址（postgresql://用户@主机:端口/数据库）");
        return address;
    }
    const QUrlQuery query(url);
    if (!url.password().isEmpty() || query.hasQueryItem(QStringLiteral("password"))) {
        address.m_error =
            tr("地址中不能写密码：请把密码放在 ~/.pgpass（或 PGPASSFILE 指定的文件）或环境变量 "
               "PGPASSWORD 中");
        return address;
    }
    address.m_database = url.path(QUrl::FullyDecoded).mid(1);
    if (address.m_database.isEmpty() || address.m_database.contains(QLatin1Char('/'))
        || !url.fragment().isNull()) {
        address.m_error =
            tr("地址须在主机之后指明一个数据库（postgresql://用户@主机:端口/数据库）");
        return address;
    }
    address.m_user = url.userName(QUrl::FullyDecoded);
    address.m_host = url.host(QUrl::FullyDecoded);
    address.m_port = url.port();
    const auto items = query.queryItems(QUrl::FullyDecoded);
    for (const auto &item : items) {
        const QString &key = item.first;
        const QString &value = item.second;
        if (key == QLatin1String("host") || key == QLatin1String("port")) {
            if (address.m_givenKeys.contains(key)
                || (key == QLatin1String("host") ? !address.m_host.isEmpty()
                                                 : address.m_port != -1)) {
                address.m_error = tr("地址两次给出 %1").arg(key);
                return address;
            }
            address.m_givenKeys.append(key);
            if (key == QLatin1String("host")) {
                address.m_host = value;
                continue;
            }
            bool ok = false;
            address.m_port = value.toInt(&ok);
            if (!ok || address.m_port < 1 || address.m_port > 65535) {
                address.m_error = tr("端口 %1 不是 1 到 65535 之间的数").arg(value);
                return address;
            }
            continue;
        }
        // QPSQL turns every ';' of its options into a blank, which would split the value.
        if (!keywordPattern.match(key).hasMatch() || value.contains(QLatin1Char(';'))) {
            address.m_error = tr("无法使用连接参数 %1").arg(key);
            return address;
        }
        address.m_givenKeys.append(key);
        if (key == QLatin1String("options"))
            address.m_serverOptions = value;
        else
            address.m_options.append(key + QLatin1Char('=') + quoted(value));
    }
    return address;
}

QStringList ServerAddress::connectOptions(int lockTimeout) const
{
    QStringList options;
    if (!m_givenKeys.contains(QLatin1String("connect_timeout")))
        options << QStringLiteral("connect_timeout=10");
    if (!m_givenKeys.contains(QLatin1String("application_name")))
        options << QStringLiteral("application_name=vycore");
    // The server's 0 waits for ever, SQLite's does not wait: the nearest is a millisecond. The
    // address's own options follow, so a lock_timeout among them wins.
    QString serverOptions = QStringLiteral("-c lock_timeout=%1").arg(qMax(1, lockTimeout));
    if (!m_serverOptions.isEmpty())
        serverOptions += QLatin1Char(' ') + m_serverOptions;
    options << QStringLiteral("options=") + quoted(serverOptions);
    options << m_options;
    return options;
}

QSqlDatabase ServerAddress::open(const QString &connectionName, int lockTimeout) const
{
    if (QSqlDatabase::contains(connectionName))
        QSqlDatabase::removeDatabase(connectionName);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connectionName);
    db.setHostName(m_host);
    db.setPort(m_port);
    db.setDatabaseName(m_database);
    db.setUserName(m_user);
    db.setConnectOptions(connectOptions(lockTimeout).join(QLatin1Char(';')));
    db.open();
    return db;
}

} // namespace SqlDialect
