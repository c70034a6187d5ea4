#include "vyglobal.h"

#include "vylogging_p.h"

#include <QCoreApplication>
#include <QFile>
#include <QLibraryInfo>
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <QJSEngine>
#else
#include <QScriptEngine>
#endif
#include <QSettings>
#include <QTextStream>
#include <QTranslator>

namespace {

// Qt 6 has no QtScript; its JavaScript engine, QJSEngine, takes the same programs here, and the
// two are told apart only where a test shows a difference (see eval()).
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
using ScriptEngine = QJSEngine;
using ScriptValue = QJSValue;
#else
using ScriptEngine = QScriptEngine;
using ScriptValue = QScriptValue;
#endif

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
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    case QMetaType::Nullptr:
        return QVariant(); // null, as QtScript gave it
#endif
    default:
        return value;
    }
}

QVariant toVariant(const ScriptValue &value)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // QJSEngine's error properties are not enumerable, so an error would become an empty map;
    // QtScript gave its file, line and message (and engine internals, left out here).
    if (value.isError()) {
        return numbersAsDoubles(QVariantMap{
            {QStringLiteral("fileName"), value.property(QStringLiteral("fileName")).toVariant()},
            {QStringLiteral("lineNumber"),
             value.property(QStringLiteral("lineNumber")).toVariant()},
            {QStringLiteral("message"), value.property(QStringLiteral("message")).toVariant()}});
    }
#endif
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

    const QStringList directories = {
        QStringLiteral("."),
        QStringLiteral(".."),
        QStringLiteral("../translations"),
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        QLibraryInfo::path(QLibraryInfo::TranslationsPath)
    };
#else
        QLibraryInfo::location(QLibraryInfo::TranslationsPath)
    };
#endif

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
    ScriptEngine engine;
    return toVariant(engine.evaluate(program, QString(), 1));
}

QVariant load_script(const QString &fileName)
{
    // A file that cannot be opened reads as an empty program, whose value is undefined.
    QFile file(fileName);
    QString program;
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream stream(&file);
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
        stream.setCodec("UTF-8"); // Qt 6 reads UTF-8 by default
#endif
        program = stream.readAll();
    }

    ScriptEngine engine;
    const ScriptValue result = engine.evaluate(program, file.fileName(), 1);
    if (result.isError()) {
        critical(result.toString(), QMessageBox::Ok, QMessageBox::Ok);
        return QVariant();
    }
    return toVariant(result);
}
