#include "vyglobal.h"

#include "vylogging_p.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QRegExp>
#include <QScriptEngine>
#include <QSettings>
#include <QTranslator>

namespace {

struct Crc16Table
{
    quint16 entries[256];

    constexpr Crc16Table() : entries()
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
