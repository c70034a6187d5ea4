#include "vyglobal.h"

#include "profile.h"
#include "vylogging_p.h"
#include "vysql_p.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QDate>
#include <QDebug>
#include <QFile>
#include <QLibraryInfo>
#include <QRegExp>
#include <QScriptEngine>
#include <QSettings>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTextStream>
#include <QThread>
#include <QTranslator>

#include <cerrno>
#include <ctime>
#include <limits>

namespace {

bool onGuiApplicationThread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app && app->thread() == QThread::currentThread();
}

// The override cursor belongs to QGuiApplication; the cursor guard needs no widgets.
bool canUseOverrideCursor()
{
    return qobject_cast<QGuiApplication *>(QCoreApplication::instance())
        && onGuiApplicationThread();
}

// Widgets exist only under a QApplication and on its thread; elsewhere a box would crash, so
// it is replaced by a log line and the caller gets the answer it named as default.
bool canShowWidgets()
{
    return qobject_cast<QApplication *>(QCoreApplication::instance()) && onGuiApplicationThread();
}

QWidget *dialogParent()
{
    QWidget *widget = QApplication::activeModalWidget();
    if (!widget)
        widget = QApplication::activeWindow();
    if (widget && widget->window())
        return widget->window();
    return widget;
}

// The one routine behind information/question/warning/critical and every box of the library.
QMessageBox::StandardButton showMessageBox(QMessageBox::Icon icon, const QString &text,
                                           QMessageBox::StandardButtons buttons,
                                           QMessageBox::StandardButton defaultButton)
{
    if (!canShowWidgets()) {
        qWarning().noquote() << text;
        return defaultButton;
    }
    // A box shown during a wait-cursor scope must show the normal arrow.
    const WaitCursor arrow(Qt::ArrowCursor);
    QMessageBox box(icon, QCoreApplication::applicationName(), text, buttons, dialogParent(),
                    Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    if (defaultButton != QMessageBox::NoButton)
        box.setDefaultButton(defaultButton);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

struct Crc16Table
{
    quint16 entries[256];

    constexpr Crc16Table()
        : entries()
    {
        for (int i = 0; i < 256; ++i) {
            quint16 crc = quint16(i << 8);
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 0x8000) ? quint16((crc << 1) ^ 0x1021) : quint16(crc << 1);
            entries[i] = crc;
        }
    }
};

constexpr Crc16Table crcTable;

} // namespace

quint16 crc16(const void *data, int length)
{
    quint16 crc = 0xFFFF;
    const auto *bytes = static_cast<const uchar *>(data);
    for (int i = 0; i < length; ++i)
        crc = quint16((crc << 8) ^ crcTable.entries[(crc >> 8) ^ bytes[i]]);
    return crc;
}

QMessageBox::StandardButton information(const QString &text, QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton defaultButton)
{
    return showMessageBox(QMessageBox::Information, text, buttons, defaultButton);
}

QMessageBox::StandardButton question(const QString &text, QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton defaultButton)
{
    return showMessageBox(QMessageBox::Question, text, buttons, defaultButton);
}

QMessageBox::StandardButton warning(const QString &text, QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton defaultButton)
{
    return showMessageBox(QMessageBox::Warning, text, buttons, defaultButton);
}

QMessageBox::StandardButton critical(const QString &text, QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton defaultButton)
{
    return showMessageBox(QMessageBox::Critical, text, buttons, defaultButton);
}

QWidget *topLevelWidget()
{
    if (!canShowWidgets())
        return nullptr;
    return dialogParent();
}

void sleep(int msecs)
{
    if (msecs <= 0)
        return;
    timespec remaining;
    remaining.tv_sec = msecs / 1000;
    remaining.tv_nsec = long(msecs % 1000) * 1000000L;
    // A signal handler may interrupt the sleep; the rest is slept after it.
    while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) { }
}

WaitCursor::WaitCursor(Qt::CursorShape shape)
{
    if (canUseOverrideCursor())
        QGuiApplication::setOverrideCursor(QCursor(shape));
}

WaitCursor::~WaitCursor()
{
    if (canUseOverrideCursor())
        QGuiApplication::restoreOverrideCursor();
}

BoolLocker::BoolLocker(bool &variable, bool value)
    : m_variable(&variable)
    , m_saved(variable)
{
    variable = value;
}

BoolLocker::~BoolLocker()
{
    *m_variable = m_saved;
}

// ---------------------------------------------------------------------------------------------
// Dilution and volume texts
// ---------------------------------------------------------------------------------------------

QString normalizedDilution(const QString &text)
{
    QRegExp pattern(QStringLiteral("^\\s*(\\d+)\\s*[/:]\\s*(\\d+)\\s*$"));
    if (pattern.indexIn(text) < 0)
        return QString();

    // A run too long for an int converts to 0 and is refused like a zero.
    const QString numerator = pattern.cap(1);
    if (numerator.toInt(nullptr, 10) == 0)
        return QString();
    const QString denominator = pattern.cap(2);
    if (denominator.toInt(nullptr, 10) == 0)
        return QString();

    // Leading zeros stay as typed.
    return QStringLiteral("%1/%2").arg(numerator, denominator);
}

double fraction(const QString &text, bool *ok)
{
    // A QRegExp holds the state of its last match, so a shared one would let concurrent calls
    // overwrite each other's captures. Each call matches with its own; Qt's engine cache keeps
    // the compiled pattern between calls.
    QRegExp pattern(QStringLiteral("([+-]?\\d+(?:\\.\\d*)?)\\s*[:/]\\s*([+-]?\\d+(?:\\.\\d*)?)"));

    const bool found = pattern.indexIn(text) >= 0;
    if (ok)
        *ok = found;
    if (!found)
        return 0.0;

    // A zero denominator is no error: the quotient is an infinity or NaN.
    return pattern.cap(1).toDouble() / pattern.cap(2).toDouble();
}

QStringList dilutionList()
{
    return {QStringLiteral("1/1"),   QStringLiteral("1/2"),   QStringLiteral("1/4"),
            QStringLiteral("1/5"),   QStringLiteral("1/8"),   QStringLiteral("1/10"),
            QStringLiteral("1/16"),  QStringLiteral("1/20"),  QStringLiteral("1/30"),
            QStringLiteral("1/40"),  QStringLiteral("1/50"),  QStringLiteral("1/80"),
            QStringLiteral("1/100"), QStringLiteral("1/160"), QStringLiteral("1/320"),
            QStringLiteral("2/5"),   QStringLiteral("3/4"),   QStringLiteral("3/5"),
            QStringLiteral("4/5")};
}

QString humanReadableVolume(int volume)
{
    const double v = volume;
    if (v > 1000000)
        return QStringLiteral("%1 L").arg(QString::number(v * 1e-6, 'g', 4));
    if (v > 1000)
        return QStringLiteral("%1 mL").arg(QString::number(v * 0.001, 'g', 4));
    return QStringLiteral("%1 uL").arg(QString::number(volume));
}

QString humanReadableVolume(int liquid, int volume, bool plain)
{
    // The liquid with code 4096 is dispensed by the litre and shown with one decimal.
    if (liquid != 4096 || plain)
        return humanReadableVolume(volume);
    if (volume < 100000)
        return QStringLiteral("<%1 L").arg(QString::number(0.1, 'f', 1));
    return QStringLiteral("%1 L").arg(QString::number(volume * 1e-6, 'f', 1));
}

// ---------------------------------------------------------------------------------------------
// Codec, translations and scripts
// ---------------------------------------------------------------------------------------------

namespace {

// Script numbers are doubles, but Qt 5 hands integral ones back as int variants, also inside
// arrays and objects. Callers get doubles, as script code sees them.
QVariant numbersAsDoubles(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return value.toDouble();
    case QMetaType::QVariantList: {
        QVariantList list = value.toList();
        for (QVariant &element : list)
            element = numbersAsDoubles(element);
        return list;
    }
    case QMetaType::QVariantMap: {
        QVariantMap map = value.toMap();
        for (QVariant &element : map)
            element = numbersAsDoubles(element);
        return map;
    }
    default:
        return value;
    }
}

QVariant toVariant(const QScriptValue &value)
{
    return numbersAsDoubles(value.toVariant());
}

} // namespace

void setDefaultCodec()
{
    // Qt 5 already reads narrow literals, QString(const char *) and tr() as UTF-8, which is all
    // this has to guarantee; the locale's codec (file names, the terminal) stays untouched.
}

void installTranslators()
{
    setDefaultCodec();

    const QStringList directories = {QStringLiteral("."), QStringLiteral(".."),
                                     QStringLiteral("../translations"),
                                     QLibraryInfo::location(QLibraryInfo::TranslationsPath)};

    const QSettings settings(QStringLiteral("settings.ini"), QSettings::IniFormat);
    const QString company = settings.value(QStringLiteral("settings/company")).toString();
    const QString language =
        settings.value(QStringLiteral("settings/language"), QStringLiteral("zh_CN")).toString();
    QStringList defaultNames = {QStringLiteral("qt"), QStringLiteral("vy")};
    if (!company.isEmpty())
        defaultNames << company;
    const QStringList names =
        settings.value(QStringLiteral("settings/translations"), defaultNames).toStringList();

    // Installed later means searched first: the company's file overrides ours, ours Qt's.
    for (const QString &name : names) {
        const QString fileName = name + QLatin1Char('_') + language;
        auto *translator = new QTranslator(QCoreApplication::instance());
        bool loaded = false;
        for (const QString &directory : directories) {
            if (translator->load(fileName, directory)) {
                loaded = true;
                break;
            }
        }
        if (!loaded) {
            qCDebug(lcTranslation) << fileName << "not found";
            delete translator;
            continue;
        }
        qCDebug(lcTranslation) << fileName << "loaded";
        // Without an application object nobody would own or use it.
        if (!QCoreApplication::installTranslator(translator))
            delete translator;
    }
}

QVariant eval(const QString &program)
{
    QScriptEngine engine;
    return toVariant(engine.evaluate(program, QString(), 1));
}

QVariant load_script(const QString &fileName)
{
    // A file that cannot be opened reads as an empty program, whose value is undefined.
    QFile file(fileName);
    QString program;
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream stream(&file);
        stream.setCodec("UTF-8");
        program = stream.readAll();
    }

    QScriptEngine engine;
    const QScriptValue result = engine.evaluate(program, file.fileName(), 1);
    if (result.isError()) {
        showMessageBox(QMessageBox::Critical, result.toString(), QMessageBox::Ok, QMessageBox::Ok);
        return QVariant();
    }
    return toVariant(result);
}

// ---------------------------------------------------------------------------------------------
// Sample numbering and prefixes
// ---------------------------------------------------------------------------------------------

int nextSampleNo(const QDate &day)
{
    const QSqlDatabase db = Profile::instance().dataDatabase();
    if (!db.isValid()) {
        // Qt hands a registered connection only to the thread that registered it; the profile
        // registers the data database under its default file name.
        if (QSqlDatabase::contains(QStringLiteral("data.db")))
            qWarning("nextSampleNo: the data database connection belongs to another thread; ask "
                     "on the thread that made the profile");
        else
            qWarning("nextSampleNo: no data database connection; the profile found no "
                     "installation");
        return 0;
    }

    QSqlQuery query(db);
    if (!query.prepare(
            QStringLiteral("select max(cast(sampleNo as integer)) from patient where date=:date")))
        VY_SQL_WARNING(query.lastError());
    query.bindValue(QStringLiteral(":date"), day);
    // A failed read is not a day without samples: it gives no number.
    if (!query.exec() || !query.next()) {
        VY_SQL_WARNING(query.lastError());
        return 0;
    }
    // A day without samples has a NULL maximum.
    const QVariant largest = query.value(0);
    if (largest.isNull())
        return 1;
    // SQLite's cast gives 64 bits (clamped at their ends), which toInt() would truncate.
    bool ok = false;
    const qlonglong number = largest.toLongLong(&ok);
    if (!ok || number >= std::numeric_limits<int>::max()) {
        qWarning().noquote() << "nextSampleNo: the largest sample number of"
                             << day.toString(Qt::ISODate) << "is" << largest.toString()
                             << "and leaves no next number within int";
        return 0;
    }
    // Numbering starts at 1; negative numbers, like texts without leading digits, hold no place.
    return number < 1 ? 1 : int(number) + 1;
}

QString samplePrefix(vy::SampleType type)
{
    switch (type) {
    case vy::StatimSample:
        return Profile::instance().statim_sample_prefix(QStringLiteral("S"));
    case vy::QcSample:
        return Profile::instance().qc_sample_prefix(QStringLiteral("QC"));
    default:
        return QString();
    }
}

void setGeneratedValue(QSqlRecord &record, const QString &field, const QVariant &value)
{
    // An unknown field gives -1, which both calls ignore.
    const int index = record.indexOf(field);
    record.setValue(index, value);
    record.setGenerated(index, true);
}
