#include "installation.h"

#include "commands.h"
#include "curveplot.h"
#include "demoinstallation.h"
#include "interrupt.h"
#include "parsing.h"
#include "savefile.h"
#include "settingstable.h"

#include <analysisresult.h>
#include <profile.h>
#include <vyglobal.h>

#include <QBrush>
#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegExp>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtEndian>

#include <qplatformdefs.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>

namespace Installation {

namespace {

enum Code { Ok = ExitOk, Usage = ExitUsage, Data = ExitData, NoInstallation = ExitInstallation };

struct Failure
{
    int code = Ok;
    QString message;
    explicit operator bool() const { return code != Ok; }
};

Failure fail(int code, const QString &message)
{
    return Failure{code, message};
}

// ---- output --------------------------------------------------------------------------------

void out(const QString &text)
{
    std::fputs(text.toUtf8().constData(), stdout);
}

void note(const QString &text)
{
    std::fflush(stdout);
    std::fputs((text + QLatin1Char('\n')).toUtf8().constData(), stderr);
}

void printJson(const QJsonObject &object)
{
    std::fputs(QJsonDocument(object).toJson(QJsonDocument::Indented).constData(), stdout);
}

// Collects what the library logs while it lives: profile start-up reports its problems through
// warning(), which without a QApplication only logs, and failed statements are logged too.
class LogCollector
{
public:
    LogCollector()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&LogCollector::handler);
    }
    ~LogCollector()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    QStringList warnings() const { return m_warnings; }

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (type == QtDebugMsg || type == QtInfoMsg) {
            if (s_current->m_previous)
                s_current->m_previous(type, context, text);
            return;
        }
        s_current->m_warnings.append(text);
    }

    static LogCollector *s_current;
    QtMessageHandler m_previous = nullptr;
    QStringList m_warnings;
};

LogCollector *LogCollector::s_current = nullptr;

// ---- the thirty typed settings -------------------------------------------------------------

using SettingsTable::Kind;
using SettingsTable::Setting;

QString colourName(const QColor &colour)
{
    return SettingsTable::toText(Kind::Colour, colour);
}

QJsonValue typedJson(Kind kind, const QVariant &value)
{
    switch (kind) {
    case Kind::Boolean:
        return value.toBool();
    case Kind::Integer:
        return value.toInt();
    case Kind::Colour: {
        const QString name = colourName(qvariant_cast<QColor>(value));
        return name.isEmpty() ? QJsonValue() : QJsonValue(name);
    }
    case Kind::Text:
        break;
    }
    return value.toString();
}

// A stored value as the SQLite driver returned it.
QString storedText(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return QStringLiteral("(null)");
    if (value.userType() == QMetaType::QByteArray)
        return QStringLiteral("0x") + QString::fromLatin1(value.toByteArray().toHex());
    return value.toString();
}

QJsonValue storedJson(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return QJsonValue();
    switch (value.userType()) {
    case QMetaType::QByteArray:
        return QStringLiteral("0x") + QString::fromLatin1(value.toByteArray().toHex());
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Double:
        return value.toDouble();
    default:
        return value.toString();
    }
}

// ---- results -------------------------------------------------------------------------------

const char *const kindNames[] = {
    "NullResult",           "InvalidValue",       "UnknownError",  "NoStandardCurve",
    "InvalidStandardCurve", "StandardCurveError", "InvalidMethod", "MissingParameter",
    "NotClotted",           "ValidNumber",        "LessThan",      "GreaterThan"};

struct FlagName
{
    vy::ResultFlag flag;
    const char *name;
};

const FlagName flagNames[] = {
    {vy::ManualInput, "ManualInput"},           {vy::DilutionResult, "DilutionResult"},
    {vy::ReplicationDiff, "ReplicationDiff"},   {vy::LowerReportLimit, "LowerReportLimit"},
    {vy::UpperReportLimit, "UpperReportLimit"}, {vy::LowerMarkLimit, "LowerMarkLimit"},
    {vy::UpperMarkLimit, "UpperMarkLimit"},     {vy::ManualTest, "ManualTest"},
    {vy::NoHighlight, "NoHighlight"},
};

QStringList flagList(int flags)
{
    QStringList names;
    int rest = flags;
    for (const FlagName &f : flagNames) {
        if (flags & f.flag) {
            names << QLatin1String(f.name);
            rest &= ~int(f.flag);
        }
    }
    if (rest)
        names << QStringLiteral("0x%1").arg(quint32(rest), 0, 16);
    return names;
}

// "0x8014", "ManualInput,LowerReportLimit" or "ManualInput|LowerMarkLimit" (names in any case).
bool parseFlags(const QString &text, int *flags, QString *error)
{
    if (text.isEmpty() || text.at(0).isDigit()) {
        qint64 number = 0;
        if (!Parsing::number(text, 0, 0xFFFFFFFFll, QStringLiteral("FLAGS"), &number, error))
            return false;
        *flags = int(quint32(number));
        return true;
    }
    *flags = 0;
    const QStringList words = text.split(QRegExp(QStringLiteral("[,|+]")));
    for (const QString &word : words) {
        bool found = false;
        for (const FlagName &f : flagNames) {
            if (word.trimmed().compare(QLatin1String(f.name), Qt::CaseInsensitive) == 0) {
                *flags |= f.flag;
                found = true;
            }
        }
        if (!found) {
            QStringList known;
            for (const FlagName &f : flagNames)
                known << QLatin1String(f.name);
            *error = QStringLiteral("unknown flag \"%1\": use a number or names among %2")
                         .arg(word.trimmed(), known.join(QStringLiteral(", ")));
            return false;
        }
    }
    return true;
}

QString colourOf(const AnalysisResult &result)
{
    const QVariant brush = result.foregroundRole();
    return brush.isValid() ? colourName(qvariant_cast<QBrush>(brush).color()) : QString();
}

QString numberText(double value)
{
    return QString::number(value, 'g', 12);
}

// ---- curves --------------------------------------------------------------------------------

struct StoredCurve
{
    qint64 id = 0;
    qint64 patientId = 0;
    QString item;
    int version = 0;
    QByteArray blob;
    bool isNull = false;
};

// Walks the blob's counts against its length, so that a count the bytes cannot hold (a
// corrupt or foreign blob) is told instead of read as zeros. Bytes after the last segment are
// allowed: the reader ignores them.
bool checkBlob(const StoredCurve &stored, QString *problem)
{
    const QByteArray &blob = stored.blob;
    if (stored.isNull) {
        *problem = QStringLiteral("its curve column is NULL");
        return false;
    }
    if (blob.size() < 8) {
        *problem = QStringLiteral("%1 bytes, shorter than the 8-byte header").arg(blob.size());
        return false;
    }
    const uchar *bytes = reinterpret_cast<const uchar *>(blob.constData());
    const quint32 segments = qFromBigEndian<quint32>(bytes + 4);
    qint64 pos = 8;
    for (quint32 i = 0; i < segments; ++i) {
        if (pos + 20 > blob.size()) {
            *problem = QStringLiteral("%1 segments announced, but segment %2 is cut off at byte "
                                      "%3 of %4")
                           .arg(QString::number(segments), QString::number(i + 1),
                                QString::number(pos), QString::number(blob.size()));
            return false;
        }
        const quint32 values = qFromBigEndian<quint32>(bytes + pos + 16);
        pos += 20;
        if (qint64(values) * 8 > blob.size() - pos) {
            *problem = QStringLiteral("segment %1 announces %2 values, the %3 bytes left hold %4")
                           .arg(QString::number(i + 1), QString::number(values),
                                QString::number(blob.size() - pos),
                                QString::number((blob.size() - pos) / 8));
            return false;
        }
        pos += qint64(values) * 8;
    }
    return true;
}

QString typeName(int type)
{
    switch (type) {
    case ClotCurve::RawSignal:
        return QStringLiteral("raw");
    case ClotCurve::OpticalDensity:
        return QStringLiteral("od");
    default:
        return QStringLiteral("type %1").arg(type);
    }
}

QVector<StoredCurve> selectCurves(const QString &where, const QVariant &bind, QString *error)
{
    QVector<StoredCurve> list;
    QSqlQuery query(Profile::instance().dataDatabase());
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("select rowid, patientId, item, version, curve from curve ")
                  + where + QStringLiteral(" order by rowid"));
    if (bind.isValid())
        query.addBindValue(bind);
    if (!query.exec()) {
        *error = QStringLiteral("cannot read table curve: %1").arg(query.lastError().text());
        return list;
    }
    while (query.next()) {
        StoredCurve curve;
        curve.id = query.value(0).toLongLong();
        curve.patientId = query.value(1).toLongLong();
        curve.item = query.value(2).toString();
        curve.version = query.value(3).toInt();
        curve.isNull = query.value(4).isNull();
        curve.blob = query.value(4).toByteArray();
        list.append(curve);
    }
    return list;
}

// The curve of one row, checked: a missing row is bad input, a corrupt blob or a point type
// that is neither raw signal nor density is a data error.
Failure loadCurve(qint64 id, StoredCurve *stored, ClotCurve *curve)
{
    QString error;
    const QVector<StoredCurve> rows = selectCurves(QStringLiteral("where rowid = ?"), id, &error);
    if (!error.isEmpty())
        return fail(NoInstallation, error);
    if (rows.isEmpty())
        return fail(Usage,
                    QStringLiteral("no curve %1 in table curve (see vyctl curves list)").arg(id));
    *stored = rows.constFirst();
    QString problem;
    if (!checkBlob(*stored, &problem))
        return fail(Data,
                    QStringLiteral("curve %1 is corrupt: %2").arg(QString::number(id), problem));
    *curve = ClotCurve::fromBuffer(stored->blob);
    if (curve->type() != ClotCurve::RawSignal && curve->type() != ClotCurve::OpticalDensity)
        return fail(Data,
                    QStringLiteral("curve %1 has point type %2, neither raw signal (0) nor "
                                   "optical density (1)")
                        .arg(QString::number(id), QString::number(int(curve->type()))));
    return Failure();
}

Failure writeFile(const QString &fileName, const std::function<bool(QIODevice *)> &write)
{
    QString error;
    if (!saveFile(fileName, write, &error))
        return fail(Data, QStringLiteral("could not write %1: %2").arg(fileName, error));
    return Failure();
}

// ---- the installation ----------------------------------------------------------------------

struct Request
{
    QString verb;
    QStringList args;
    QString key;
    QVariant typedValue; // profile set of a typed setting, converted
    qint64 number = 0; // curve id or patient id
    bool hasNumber = false;
    QDate date;
    int flags = 0;
    AnalysisResult result; // result format
    bool demo = false;
};

QString where(const Options &options)
{
    return options.directory.isEmpty()
        ? QStringLiteral("the current directory (%1)").arg(QDir::currentPath())
        : QDir::toNativeSeparators(options.directory);
}

// Starts the profile on the installation the way the application does: from inside the
// directory, so that its settings.ini and the profile's candidate directories apply. The
// files are checked first, because start-up would report a missing profile database only as
// a log line, and would create any other missing database as an empty file.
Failure openInstallation(const Options &options, const QStringList &dataTables)
{
    const QString directory = options.directory.isEmpty() ? QStringLiteral(".") : options.directory;
    const QFileInfo info(directory);
    if (!info.isDir())
        return fail(NoInstallation,
                    QStringLiteral("no installation at %1: there is no such directory")
                        .arg(QDir::toNativeSeparators(directory)));
    if (!QDir::setCurrent(directory))
        return fail(
            NoInstallation,
            QStringLiteral("cannot change into %1").arg(QDir::toNativeSeparators(directory)));

    const QSettings ini(QStringLiteral("settings.ini"), QSettings::IniFormat);
    const QString profileName =
        ini.value(QStringLiteral("db/profile"), QStringLiteral("profile.db")).toString();
    const QStringList candidates = {QStringLiteral("."), QCoreApplication::applicationDirPath(),
                                    QStringLiteral("release")};
    QString base;
    for (const QString &candidate : candidates) {
        if (QDir(candidate).exists(profileName)) {
            base = candidate;
            break;
        }
    }
    if (base.isEmpty())
        return fail(NoInstallation,
                    QStringLiteral("no installation in %1: its profile database \"%2\" is not "
                                   "there (nor beside vyctl, nor in release/); give "
                                   "--installation DIR, or create one with vyctl init")
                        .arg(where(options), profileName));
    const struct
    {
        const char *key;
        const char *file;
    } others[] = {{"db/data", "data.db"}, {"db/qc", "qc.db"}, {"db/syslog", "syslog.db"}};
    for (const auto &other : others) {
        const QString name =
            ini.value(QLatin1String(other.key), QLatin1String(other.file)).toString();
        const QString path = QDir(base).filePath(name);
        if (!QFileInfo::exists(path))
            return fail(NoInstallation,
                        QStringLiteral("the installation in %1 lacks its database %2; the "
                                       "profile would create it empty, so nothing was done")
                            .arg(where(options), QDir::toNativeSeparators(path)));
    }

    QStringList problems;
    {
        LogCollector log;
        Profile::instance();
        problems = log.warnings();
    }
    if (!problems.isEmpty())
        return fail(NoInstallation,
                    QStringLiteral("the installation in %1 is not usable:\n  %2")
                        .arg(where(options), problems.join(QStringLiteral("\n  "))));
    if (!Profile::instance().database().tables().contains(QStringLiteral("profile")))
        return fail(
            NoInstallation,
            QStringLiteral("the profile database of %1 has no table profile").arg(where(options)));
    const QStringList tables = Profile::instance().dataDatabase().tables();
    for (const QString &table : dataTables) {
        if (!tables.contains(table))
            return fail(NoInstallation,
                        QStringLiteral("the data database of %1 has no table %2")
                            .arg(where(options), table));
    }
    return Failure();
}

// A change through the profile is written by its own slot, which only logs a failed statement.
Failure checkedWrite(const std::function<void()> &change)
{
    QStringList problems;
    {
        LogCollector log;
        change();
        problems = log.warnings();
    }
    if (!problems.isEmpty())
        return fail(NoInstallation,
                    QStringLiteral("the profile database refused the change:\n  %1")
                        .arg(problems.join(QStringLiteral("\n  "))));
    return Failure();
}

// ---- argument checks, before anything is opened ----------------------------------------------

Failure usage(const QString &message)
{
    return fail(Usage, message);
}

Failure expect(const Request &r, int min, int max, const char *synopsis)
{
    if (r.args.size() >= min && r.args.size() <= max)
        return Failure();
    return usage(QStringLiteral("expected: %1").arg(QLatin1String(synopsis)));
}

Failure readId(const QString &text, const char *what, qint64 *value)
{
    QString error;
    if (!Parsing::number(text, 0, std::numeric_limits<qint64>::max(), QLatin1String(what), value,
                         &error))
        return usage(error);
    return Failure();
}

Failure parseRequest(const QString &name, const QStringList &words, const Options &options,
                     Request *r)
{
    if (name == QLatin1String("init")) {
        r->args = words;
        if (!options.output.isEmpty())
            return usage(QStringLiteral("--output does not apply to init"));
        if (Failure f = expect(*r, 0, 1, "init [demo]"))
            return f;
        if (!r->args.isEmpty() && r->args.constFirst() != QLatin1String("demo"))
            return usage(QStringLiteral("init takes only the word demo"));
        r->demo = !r->args.isEmpty();
        return Failure();
    }
    if (words.isEmpty())
        return usage(QStringLiteral("%1 needs a sub-command (see vyctl --help)").arg(name));
    r->verb = words.constFirst();
    r->args = words.mid(1);
    const QString &verb = r->verb;
    const bool wantsOutput = name == QLatin1String("curves")
        && (verb == QLatin1String("export") || verb == QLatin1String("plot"));
    if (!options.output.isEmpty() && !wantsOutput)
        return usage(QStringLiteral("--output applies to read-file, read-trunk, curves export "
                                    "and curves plot only"));
    if (!options.output.isEmpty()) {
        QString error;
        if (!Parsing::outputFile(options.output, &error))
            return usage(error);
    }

    if (name == QLatin1String("profile")) {
        if (verb == QLatin1String("list"))
            return expect(*r, 0, 0, "profile list");
        if (verb == QLatin1String("get") || verb == QLatin1String("remove")) {
            if (Failure f =
                    expect(*r, 1, 1,
                           verb == QLatin1String("get") ? "profile get KEY" : "profile remove KEY"))
                return f;
            r->key = r->args.constFirst();
            return Failure();
        }
        if (verb == QLatin1String("set")) {
            if (Failure f = expect(*r, 2, 2, "profile set KEY VALUE"))
                return f;
            r->key = r->args.at(0);
            if (const Setting *setting = SettingsTable::find(r->key)) {
                QString error;
                if (!SettingsTable::fromText(*setting, r->args.at(1), &r->typedValue, &error))
                    return usage(error);
            }
            return Failure();
        }
    } else if (name == QLatin1String("result")) {
        if (verb == QLatin1String("parse")) {
            if (r->args.isEmpty())
                return usage(QStringLiteral("expected: result parse TEXT"));
            return Failure();
        }
        if (verb == QLatin1String("format")) {
            if (Failure f = expect(*r, 1, 2, "result format VALUE [FLAGS]"))
                return f;
            const QString value = r->args.at(0);
            QString error;
            if (r->args.size() > 1 && !parseFlags(r->args.at(1), &r->flags, &error))
                return usage(error);
            bool ok = false;
            const double number = value.toDouble(&ok);
            if (ok) {
                // The number constructor snaps 999.9 to not clotted; the flags then give the
                // kind of a valid result.
                r->result = AnalysisResult(number);
                r->result.setFlags(r->flags);
                r->result.flagsToError();
                return Failure();
            }
            for (int kind = AnalysisResult::NullResult; kind <= AnalysisResult::NotClotted;
                 ++kind) {
                if (value.compare(QLatin1String(kindNames[kind]), Qt::CaseInsensitive) == 0) {
                    r->result = AnalysisResult(
                        AnalysisResult::ErrorCode(kind),
                        kind == AnalysisResult::NotClotted ? AnalysisResult::notClottedValue : 0.0);
                    r->result.setFlags(r->flags);
                    return Failure();
                }
            }
            return usage(QStringLiteral("VALUE \"%1\" is neither a number nor a kind such as "
                                        "NotClotted or InvalidMethod")
                             .arg(value));
        }
    } else if (name == QLatin1String("curves")) {
        if (verb == QLatin1String("list")) {
            if (Failure f = expect(*r, 0, 1, "curves list [PATIENT]"))
                return f;
            r->hasNumber = !r->args.isEmpty();
            return r->hasNumber ? readId(r->args.constFirst(), "PATIENT", &r->number) : Failure();
        }
        if (verb == QLatin1String("export") || verb == QLatin1String("plot")) {
            if (Failure f = expect(*r, 1, 1,
                                   verb == QLatin1String("export")
                                       ? "curves export ID [--output FILE.csv]"
                                       : "curves plot ID --output FILE.png [--size WxH]"))
                return f;
            if (verb == QLatin1String("plot") && options.output.isEmpty())
                return usage(QStringLiteral("curves plot needs --output FILE.png"));
            r->hasNumber = true;
            return readId(r->args.constFirst(), "ID", &r->number);
        }
    } else if (name == QLatin1String("sample")) {
        if (verb == QLatin1String("next")) {
            if (Failure f = expect(*r, 0, 1, "sample next [YYYY-MM-DD]"))
                return f;
            r->date = r->args.isEmpty() ? QDate::currentDate()
                                        : QDate::fromString(r->args.constFirst(), Qt::ISODate);
            if (!r->date.isValid())
                return usage(QStringLiteral("\"%1\" is not a date of the form YYYY-MM-DD")
                                 .arg(r->args.constFirst()));
            return Failure();
        }
        if (verb == QLatin1String("prefixes"))
            return expect(*r, 0, 0, "sample prefixes");
    }
    return usage(
        QStringLiteral("unknown sub-command \"%1 %2\" (see vyctl --help)").arg(name, verb));
}

// ---- the commands ----------------------------------------------------------------------------

// The profile's connections onto the databases of an installation, closed so that nothing of
// SQLite's (a journal beside a database) follows its directory when that is renamed or removed.
void closeDatabases()
{
    for (const QString &file : DemoInstallation::databaseFiles())
        QSqlDatabase::database(file, false).close();
}

// The installation is made in a hidden directory beside the target and renamed into place only
// when it is whole: a failed or interrupted init leaves nothing, and every command finds either
// no installation or a complete one. rename(2) also replaces an empty directory in one step; a
// directory holding anything else, or the current directory, is not replaced.
Failure runInit(const Options &options, const Request &r, QJsonObject *json)
{
    Interrupt::install();
    const QString directory = options.directory.isEmpty() ? QStringLiteral(".") : options.directory;
    for (const QString &file : DemoInstallation::databaseFiles()) {
        if (QFileInfo::exists(QDir(directory).filePath(file)))
            return usage(QStringLiteral("%1 holds %2 already: init only makes new installations")
                             .arg(QDir::toNativeSeparators(directory), file));
    }
    QString target = QDir(directory).absolutePath();
    const QFileInfo existing(target);
    if (existing.exists()) {
        if (!existing.isDir())
            return usage(QStringLiteral("%1 is not a directory").arg(target));
        if (!QDir(target)
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                 .isEmpty())
            return usage(QStringLiteral("%1 is not empty: init makes an installation in a new or "
                                        "an empty directory")
                             .arg(QDir::toNativeSeparators(target)));
        target = existing.canonicalFilePath(); // the directory itself, not a link to it
        if (target == QDir::current().canonicalPath())
            return usage(QStringLiteral("init puts the finished installation in place of the empty "
                                        "directory, which the current directory cannot be: give "
                                        "--installation, or run it from elsewhere"));
    }
    const QFileInfo targetInfo(target);
    if (!QDir().mkpath(targetInfo.absolutePath()))
        return fail(
            NoInstallation,
            QStringLiteral("cannot create the directory %1").arg(targetInfo.absolutePath()));
    QTemporaryDir staging(
        QDir(targetInfo.absolutePath())
            .filePath(QStringLiteral(".%1.init-XXXXXX").arg(targetInfo.fileName())));
    if (!staging.isValid())
        return fail(NoInstallation,
                    QStringLiteral("cannot create a directory beside %1: %2")
                        .arg(QDir::toNativeSeparators(target), staging.errorString()));

    QString error;
    if (!DemoInstallation::createDatabases(staging.path(), &error))
        return fail(NoInstallation, error);
    if (r.demo) {
        Options inStaging = options;
        inStaging.directory = staging.path();
        Failure f = openInstallation(inStaging, {});
        QStringList problems;
        bool filled = false;
        if (!f) {
            LogCollector log;
            filled = DemoInstallation::fill(&error);
            problems = log.warnings();
        }
        closeDatabases();
        if (f)
            return f;
        if (!filled || !problems.isEmpty())
            return fail(NoInstallation,
                        QStringLiteral("cannot fill the demo installation: %1")
                            .arg(filled ? problems.join(QStringLiteral("; ")) : error));
    }

    // The permissions a new directory gets, or those of the empty one it replaces.
    mode_t mode = 0;
    if (existing.exists()) {
        QT_STATBUF status;
        if (QT_STAT(QFile::encodeName(target).constData(), &status) == 0)
            mode = status.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0777 & ~mask;
    }
    if (mode)
        ::chmod(QFile::encodeName(staging.path()).constData(), mode);
    if (Interrupt::requested())
        return fail(ExitInterrupted,
                    QStringLiteral("interrupted by %1: nothing was created at %2")
                        .arg(Interrupt::signalName(), QDir::toNativeSeparators(target)));
    if (::rename(QFile::encodeName(staging.path()).constData(),
                 QFile::encodeName(target).constData())
        != 0)
        return fail(NoInstallation,
                    QStringLiteral("cannot move the new installation into place at %1: %2")
                        .arg(QDir::toNativeSeparators(target),
                             QString::fromLocal8Bit(std::strerror(errno))));
    staging.setAutoRemove(false);

    json->insert(QStringLiteral("directory"), target);
    json->insert(QStringLiteral("demo"), r.demo);
    if (!options.json)
        out(QStringLiteral("created an installation in %1: %2%3\n")
                .arg(QDir::toNativeSeparators(target),
                     DemoInstallation::databaseFiles().join(QStringLiteral(", ")),
                     r.demo ? QStringLiteral(", with demo patients, results and curves")
                            : QString()));
    return Failure();
}

Failure runProfile(const Options &options, const Request &r, QJsonObject *json)
{
    Profile &profile = Profile::instance();
    const QStringList stored = profile.keys(); // right after start-up: the rows of the table
    const Setting *setting = SettingsTable::find(r.key);

    if (r.verb == QLatin1String("list")) {
        QStringList keys = stored;
        keys.sort();
        int width = 0;
        for (const QString &key : keys)
            width = qMax(width, key.size());
        QJsonObject values;
        QString text;
        for (const QString &key : keys) {
            const QVariant value = profile.value(key);
            values.insert(key, storedJson(value));
            text += key.leftJustified(width + 2) + storedText(value) + QLatin1Char('\n');
        }
        json->insert(QStringLiteral("profile"), values);
        if (!options.json)
            out(text);
        return Failure();
    }

    const bool isStored = stored.contains(r.key);
    if (!setting && !isStored)
        return usage(QStringLiteral("unknown key \"%1\": neither one of the typed settings nor "
                                    "stored in the profile (see vyctl profile list)")
                         .arg(r.key));
    json->insert(QStringLiteral("key"), r.key);

    if (r.verb == QLatin1String("get")) {
        json->insert(QStringLiteral("stored"), isStored);
        QString text;
        if (setting) {
            const QVariant value = SettingsTable::current(*setting);
            json->insert(QStringLiteral("type"),
                         QLatin1String(SettingsTable::kindName(setting->kind)));
            json->insert(QStringLiteral("value"), typedJson(setting->kind, value));
            text = SettingsTable::toText(setting->kind, value);
            if (setting->kind == Kind::Colour && text.isEmpty() && isStored)
                note(QStringLiteral("vyctl: the stored value \"%1\" of %2 is not a colour")
                         .arg(storedText(profile.value(r.key)), r.key));
        } else {
            const QVariant value = profile.value(r.key);
            json->insert(QStringLiteral("value"), storedJson(value));
            text = storedText(value);
        }
        if (!options.json) {
            out(text + QLatin1Char('\n'));
            if (!isStored)
                note(QStringLiteral("vyctl: %1 is not stored; that is the library's default")
                         .arg(r.key));
        }
        return Failure();
    }

    if (r.verb == QLatin1String("set")) {
        const QString value = r.args.at(1);
        Failure f = checkedWrite([&] {
            if (setting)
                setting->set(r.typedValue);
            else
                profile.setValue(r.key, value, true);
        });
        if (f)
            return f;
        const QString written =
            setting ? SettingsTable::toText(setting->kind, r.typedValue) : value;
        json->insert(QStringLiteral("value"),
                     setting ? typedJson(setting->kind, r.typedValue) : QJsonValue(value));
        if (!options.json)
            out(QStringLiteral("%1 = %2\n").arg(r.key, written));
        return Failure();
    }

    // remove
    if (!isStored)
        return usage(
            QStringLiteral("%1 is not stored in the profile: nothing to remove").arg(r.key));
    if (Failure f = checkedWrite([&] { profile.remove(r.key); }))
        return f;
    if (!options.json)
        out(QStringLiteral("removed %1\n").arg(r.key));
    return Failure();
}

void describeResult(const AnalysisResult &result, const Options &options, QJsonObject *json)
{
    const int kind = int(result.error());
    const char fmt = options.precision < 0 ? 'g' : 'f';
    const QString display = result.toString(AnalysisResult::DisplayFormat, fmt, options.precision);
    const QString plain = result.toString(AnalysisResult::PlainFormat, fmt, options.precision);
    const QString colour = colourOf(result);
    const QString error = result.errorText();
    json->insert(QStringLiteral("kind"), QLatin1String(kindNames[kind]));
    json->insert(QStringLiteral("kindValue"), kind);
    json->insert(QStringLiteral("value"), result.value());
    json->insert(QStringLiteral("flags"), result.flags());
    json->insert(QStringLiteral("flagNames"), QJsonArray::fromStringList(flagList(result.flags())));
    json->insert(QStringLiteral("display"), display);
    json->insert(QStringLiteral("plain"), plain);
    json->insert(QStringLiteral("colour"), colour.isEmpty() ? QJsonValue() : QJsonValue(colour));
    if (!error.isNull())
        json->insert(QStringLiteral("error"), error);
    if (options.json)
        return;
    QString text =
        QStringLiteral("kind:    %1 (%2)\nvalue:   %3\nflags:   0x%4 %5\n"
                       "display: %6\nplain:   %7\ncolour:  %8\n")
            .arg(QLatin1String(kindNames[kind]), QString::number(kind), numberText(result.value()),
                 QString::number(quint32(result.flags()), 16),
                 flagList(result.flags()).join(QLatin1Char(' ')), display, plain,
                 colour.isEmpty() ? QStringLiteral("none") : colour);
    if (!error.isNull())
        text += QStringLiteral("error:   %1\n").arg(error);
    out(text);
}

Failure runResult(const Options &options, const Request &r, QJsonObject *json)
{
    if (r.verb == QLatin1String("parse")) {
        const QString text = r.args.join(QLatin1Char(' '));
        const AnalysisResult result(text);
        json->insert(QStringLiteral("text"), text);
        if (result.isNull()) {
            Profile &p = Profile::instance();
            return usage(QStringLiteral("\"%1\" does not read as a result: a number or \"%2\", "
                                        "with prefix markers %3 and suffix markers %4 as this "
                                        "installation sets them")
                             .arg(text, p.result_not_clotted(QStringLiteral("不凝")),
                                  QStringList{p.manual_input_flag(QStringLiteral("M")),
                                              p.dilution_result_flag(QStringLiteral("!")),
                                              p.lower_report_limit_flag(QStringLiteral("<")),
                                              p.upper_report_limit_flag(QStringLiteral(">"))}
                                      .join(QLatin1Char(' ')),
                                  QStringList{p.lower_mark_limit_flag(QStringLiteral("↓")),
                                              p.upper_mark_limit_flag(QStringLiteral("↑"))}
                                      .join(QLatin1Char(' '))));
        }
        describeResult(result, options, json);
        return Failure();
    }
    describeResult(r.result, options, json);
    return Failure();
}

Failure runCurves(const Options &options, const Request &r, QJsonObject *json)
{
    if (r.verb == QLatin1String("list")) {
        QString error;
        const QVector<StoredCurve> rows = r.hasNumber
            ? selectCurves(QStringLiteral("where patientId = ?"), r.number, &error)
            : selectCurves(QString(), QVariant(), &error);
        if (!error.isEmpty())
            return fail(NoInstallation, error);
        QJsonArray list;
        QString text =
            QStringLiteral("%1 %2 %3 %4 %5 %6\n")
                .arg(padded(QStringLiteral("id"), 6), padded(QStringLiteral("patient"), 8),
                     padded(QStringLiteral("item"), -10), padded(QStringLiteral("version"), 7),
                     padded(QStringLiteral("type"), -5), padded(QStringLiteral("points"), 6));
        int corrupt = 0;
        for (const StoredCurve &stored : rows) {
            QString problem;
            const bool sound = checkBlob(stored, &problem);
            const ClotCurve curve = ClotCurve::fromBuffer(stored.blob);
            QJsonObject entry;
            entry.insert(QStringLiteral("id"), stored.id);
            entry.insert(QStringLiteral("patientId"), stored.patientId);
            entry.insert(QStringLiteral("item"), stored.item);
            entry.insert(QStringLiteral("version"), stored.version);
            if (sound) {
                entry.insert(QStringLiteral("type"), typeName(curve.type()));
                entry.insert(QStringLiteral("points"), curve.size());
                entry.insert(QStringLiteral("segments"), curve.segments().size());
            } else {
                entry.insert(QStringLiteral("corrupt"), problem);
                ++corrupt;
            }
            list.append(entry);
            text += QStringLiteral("%1 %2 %3 %4 %5 %6\n")
                        .arg(padded(stored.id, 6), padded(stored.patientId, 8),
                             padded(stored.item, -10), padded(stored.version, 7),
                             padded(sound ? typeName(curve.type()) : QStringLiteral("-"), -5),
                             padded(sound ? QString::number(curve.size())
                                          : QStringLiteral("corrupt: ") + problem,
                                    6));
        }
        json->insert(QStringLiteral("curves"), list);
        if (!options.json) {
            if (rows.isEmpty())
                out(r.hasNumber ? QStringLiteral("no curves stored for patient %1\n").arg(r.number)
                                : QStringLiteral("no curves stored\n"));
            else
                out(text);
        }
        if (corrupt)
            note(QStringLiteral("vyctl: %1 of the curves listed are corrupt").arg(corrupt));
        return Failure();
    }

    StoredCurve stored;
    ClotCurve curve;
    if (Failure f = loadCurve(r.number, &stored, &curve))
        return f;
    json->insert(QStringLiteral("id"), stored.id);
    json->insert(QStringLiteral("patientId"), stored.patientId);
    json->insert(QStringLiteral("item"), stored.item);
    json->insert(QStringLiteral("version"), stored.version);
    json->insert(QStringLiteral("type"), typeName(curve.type()));
    json->insert(QStringLiteral("points"), curve.size());

    if (r.verb == QLatin1String("export")) {
        // The density exists for the first segment only: the conversion carries the others
        // over unconverted, so their od column stays empty.
        const bool raw = curve.type() == ClotCurve::RawSignal;
        const ClotCurve od = raw ? curve.toType(ClotCurve::OpticalDensity) : curve;
        const int converted = raw
            ? (curve.isEmpty() ? 0 : curve.segments().constFirst().values.size())
            : curve.size();
        QByteArray csv = "x,raw,od\n";
        for (int i = 0; i < curve.size(); ++i) {
            const QString rawText = raw ? numberText(curve.y(i)) : QString();
            const QString odText = i < converted ? numberText(od.y(i)) : QString();
            csv +=
                QStringLiteral("%1,%2,%3\n").arg(numberText(curve.x(i)), rawText, odText).toUtf8();
        }
        if (options.output.isEmpty()) {
            std::fwrite(csv.constData(), 1, size_t(csv.size()), stdout);
            return Failure();
        }
        if (Failure f = writeFile(options.output, [&](QIODevice *device) {
                return device->write(csv) == csv.size();
            }))
            return f;
        json->insert(QStringLiteral("output"), options.output);
        if (!options.json)
            out(QStringLiteral("wrote %1 points of curve %2 to %3\n")
                    .arg(padded(curve.size()), padded(stored.id), options.output));
        return Failure();
    }

    // plot
    const QString title =
        QStringLiteral("curve %1: patient %2, %3, version %4")
            .arg(padded(stored.id), padded(stored.patientId), stored.item, padded(stored.version));
    const CurvePlot plot(curve, title);
    const QImage image = plot.render(options.size);
    if (Failure f =
            writeFile(options.output, [&](QIODevice *device) { return image.save(device, "PNG"); }))
        return f;
    const CurvePlot::Layout l = plot.layout(QRectF(QPointF(0, 0), QSizeF(options.size)));
    QJsonObject geometry;
    geometry.insert(QStringLiteral("left"), l.area.left());
    geometry.insert(QStringLiteral("top"), l.area.top());
    geometry.insert(QStringLiteral("width"), l.area.width());
    geometry.insert(QStringLiteral("height"), l.area.height());
    geometry.insert(QStringLiteral("xMin"), l.xMin);
    geometry.insert(QStringLiteral("xMax"), l.xMax);
    geometry.insert(QStringLiteral("rawMin"), l.rawMin);
    geometry.insert(QStringLiteral("rawMax"), l.rawMax);
    geometry.insert(QStringLiteral("odMin"), l.odMin);
    geometry.insert(QStringLiteral("odMax"), l.odMax);
    geometry.insert(QStringLiteral("rawColour"), CurvePlot::rawColor.name());
    geometry.insert(QStringLiteral("odColour"), CurvePlot::odColor.name());
    if (l.hasBaseline)
        geometry.insert(QStringLiteral("baseline"), QJsonArray{l.baselineStart, l.baselineEnd});
    json->insert(QStringLiteral("output"), options.output);
    json->insert(QStringLiteral("plot"), geometry);
    if (!options.json) {
        QString text =
            QStringLiteral("wrote %1 (%2x%3): %4, %5 points\n  time %6 to %7")
                .arg(options.output, padded(options.size.width()), padded(options.size.height()),
                     title, padded(curve.size()), numberText(l.xMin), numberText(l.xMax));
        if (l.hasRaw)
            text += QStringLiteral(", raw signal %1 to %2")
                        .arg(numberText(l.rawMin), numberText(l.rawMax));
        if (l.hasOd)
            text += QStringLiteral(", optical density %1 to %2")
                        .arg(numberText(l.odMin), numberText(l.odMax));
        if (l.hasBaseline)
            text += QStringLiteral(", baseline window %1 to %2")
                        .arg(numberText(l.baselineStart), numberText(l.baselineEnd));
        out(text + QLatin1Char('\n'));
    }
    return Failure();
}

Failure runSample(const Options &options, const Request &r, QJsonObject *json)
{
    if (r.verb == QLatin1String("next")) {
        int next = 0;
        QStringList problems;
        {
            LogCollector log;
            next = nextSampleNo(r.date);
            problems = log.warnings();
        }
        if (!problems.isEmpty())
            return fail(NoInstallation,
                        QStringLiteral("cannot read table patient:\n  %1")
                            .arg(problems.join(QStringLiteral("\n  "))));
        json->insert(QStringLiteral("date"), r.date.toString(Qt::ISODate));
        json->insert(QStringLiteral("next"), next);
        if (!options.json)
            out(QStringLiteral("%1\n").arg(next));
        return Failure();
    }
    const QString statim = samplePrefix(vy::StatimSample);
    const QString qc = samplePrefix(vy::QcSample);
    json->insert(QStringLiteral("statim"), statim);
    json->insert(QStringLiteral("qc"), qc);
    if (!options.json)
        out(QStringLiteral("statim: %1\nqc:     %2\n").arg(statim, qc));
    return Failure();
}

} // namespace

bool isCommand(const QString &name)
{
    static const QStringList names = {QStringLiteral("profile"), QStringLiteral("result"),
                                      QStringLiteral("curves"), QStringLiteral("sample"),
                                      QStringLiteral("init")};
    return names.contains(name);
}

QVector<HelpLine> helpLines()
{
    return {
        {"profile list", "every key stored in the profile, with its value"},
        {"profile get KEY",
         "one value; typed settings converted (colours by name, integers, booleans), the library's "
         "default when not stored"},
        {"profile set KEY VALUE",
         "store a value: typed settings through their setters, with their conversions; other keys "
         "must be stored already"},
        {"profile remove KEY", "remove a stored key"},
        {"result parse TEXT",
         "kind, value, flags, both text forms and the colour of a result text, read with the "
         "installation's markers"},
        {"result format VALUE [FLAGS]",
         "a number (or a kind such as NotClotted) with flags (0x8014 or "
         "ManualInput,LowerReportLimit) in the display and plain formats; --precision N for N "
         "decimals"},
        {"curves list [PATIENT]", "stored curves: id, patient, item, version, type, points"},
        {"curves export ID",
         "curve ID as CSV (x, raw y, optical density y), on standard output or to --output FILE"},
        {"curves plot ID", "curve ID as a PNG plot to --output FILE (--size WxH, default 800x500)"},
        {"sample next [DATE]", "the next sample number of a day (YYYY-MM-DD, default today)"},
        {"sample prefixes", "the statim and quality-control sample prefixes"},
        {"init [demo]",
         "create an installation (the four databases) in the --installation directory, a new or "
         "an empty one, whole or not at all; with demo, fill it with patients, results and "
         "curves"},
    };
}

bool needsGui(int argc, char **argv)
{
    bool curves = false;
    for (int i = 1; i < argc; ++i) {
        const QByteArray word(argv[i]);
        if (word == "curves")
            curves = true;
        else if (curves && word == "plot")
            return true;
    }
    return false;
}

int run(const QString &name, const QStringList &args, const Options &options)
{
    Request request;
    QJsonObject json;
    json.insert(QStringLiteral("command"),
                (QStringList{name} + args.mid(0, name == QLatin1String("init") ? 0 : 1))
                    .join(QLatin1Char(' ')));
    Failure failure = parseRequest(name, args, options, &request);
    if (!failure) {
        if (name == QLatin1String("init")) {
            failure = runInit(options, request, &json);
        } else {
            QStringList tables;
            if (name == QLatin1String("curves"))
                tables << QStringLiteral("curve");
            if (name == QLatin1String("sample") && request.verb == QLatin1String("next"))
                tables << QStringLiteral("patient");
            failure = openInstallation(options, tables);
            if (!failure) {
                if (name == QLatin1String("profile"))
                    failure = runProfile(options, request, &json);
                else if (name == QLatin1String("result"))
                    failure = runResult(options, request, &json);
                else if (name == QLatin1String("curves"))
                    failure = runCurves(options, request, &json);
                else
                    failure = runSample(options, request, &json);
            }
        }
    }
    if (failure) {
        QJsonObject error;
        error.insert(QStringLiteral("kind"),
                     failure.code == Usage                 ? QStringLiteral("usage")
                         : failure.code == Data            ? QStringLiteral("data")
                         : failure.code == ExitInterrupted ? QStringLiteral("interrupted")
                                                           : QStringLiteral("installation"));
        if (failure.code == ExitInterrupted)
            error.insert(QStringLiteral("signal"), Interrupt::signalName());
        error.insert(QStringLiteral("message"), failure.message);
        json.insert(QStringLiteral("error"), error);
    }
    if (options.json)
        printJson(json);
    if (failure) {
        note(QStringLiteral("vyctl: %1").arg(failure.message));
        if (failure.code == Usage)
            note(QStringLiteral("Try 'vyctl --help'."));
    }
    return failure.code;
}

} // namespace Installation
