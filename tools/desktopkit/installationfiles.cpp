/*
 * Reads and writes an installation's settings.ini and its translation files. find() reads the db
 * group from settings.ini in the current directory and finds the profile database among candidate
 * directories. It then checks that each other file database exists beside it, stopping at the
 * first one missing. writeSettings() writes the same keys, and can copy a translation beside them.
 * databaseKeys must stay index-aligned with DemoInstallation::databaseFiles(), because both loops
 * pair them by position.
 */
#include "installationfiles.h"

#include "demoinstallation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace InstallationFiles {

namespace {

// The keys of settings.ini's db group, in the order of DemoInstallation::databaseFiles().
const char *const databaseKeys[] = {"db/profile", "db/data", "db/qc", "db/syslog"};

QString translationFile(const QString &language)
{
    // For example, "de" gives vy_de.qm.
    return QStringLiteral("vy_%1.qm").arg(language);
}

// The first of dirs holding the library's translation into language; empty when none does.
QString findTranslation(const QString &language, const QStringList &dirs)
{
    // The order of dirs is the priority: the first match wins.
    for (const QString &dir : dirs) {
        const QString path = QDir(dir).filePath(translationFile(language));
        if (QFileInfo(path).isFile())
            return path;
    }
    return QString();
}

} // namespace

Lookup find()
{
    const QStringList files = DemoInstallation::databaseFiles();
    // The relative name resolves against the current directory, so find() sees the installation
    // run() changed into.
    const QSettings ini(QStringLiteral("settings.ini"), QSettings::IniFormat);
    Lookup lookup;
    // Without a db/profile key, the first of the demo's file names is used.
    lookup.profileName = ini.value(QLatin1String(databaseKeys[0]), files.constFirst()).toString();
    QStringList candidates{QStringLiteral(".")};
    // applicationDirPath() needs an application object, so it is skipped without one.
    if (QCoreApplication::instance())
        candidates << QCoreApplication::applicationDirPath();
    candidates << QStringLiteral("release");
    for (const QString &candidate : qAsConst(candidates)) {
        if (QFileInfo(QDir(candidate).filePath(lookup.profileName)).isFile()) {
            lookup.directory = candidate;
            break;
        }
    }
    if (lookup.directory.isEmpty())
        return lookup;
    // Starts at 1 because index 0, the profile database, was found above.
    for (int i = 1; i < files.size(); ++i) {
        const QString setting = ini.value(QLatin1String(databaseKeys[i]), files.at(i)).toString();
        // A database on a server is no file; the profile reports what the server says.
        if (isServerAddress(setting))
            continue;
        const QString path = QDir(lookup.directory).filePath(setting);
        if (!QFileInfo::exists(path)) {
            lookup.missing = path;
            break;
        }
    }
    return lookup;
}

bool isServerAddress(const QString &setting)
{
    return setting.startsWith(QLatin1String("postgresql://"), Qt::CaseInsensitive)
        || setting.startsWith(QLatin1String("postgres://"), Qt::CaseInsensitive);
}

QString sourceLanguage()
{
    return QStringLiteral("zh_CN");
}

QStringList translationDirs(const QString &first)
{
    QStringList dirs;
    if (!first.isEmpty())
        dirs << first;
    if (QCoreApplication::instance()) {
        const QString executable = QCoreApplication::applicationDirPath();
        dirs << executable << QDir(executable).filePath(QStringLiteral("../translations"));
    }
    return dirs;
}

QStringList languages(const QStringList &dirs)
{
    QStringList found{sourceLanguage()};
    for (const QString &dir : dirs) {
        const QStringList files =
            QDir(dir).entryList({QStringLiteral("vy_*.qm")}, QDir::Files, QDir::Name);
        for (const QString &file : files) {
            // For example, "vy_de.qm" has 9 characters; mid(3, 9 - 6) drops "vy_" and ".qm" and
            // gives "de".
            const QString language = file.mid(3, file.size() - 6);
            if (!found.contains(language))
                found << language;
        }
    }
    return found;
}

QString language(const QString &given, const QStringList &dirs)
{
    // "zh" is accepted as a short name for the source language even with no translation files.
    if (given == QLatin1String("zh"))
        return sourceLanguage();
    // Only an exact listed name is accepted, so "de_DE" is not matched by a vy_de.qm.
    return languages(dirs).contains(given) ? given : QString();
}

bool writeSettings(const QString &directory, const QString &language, const QStringList &dirs,
                   QString *error)
{
    const QDir target(directory);
    // The source language needs no translation file.
    if (language != sourceLanguage()) {
        const QString translation = findTranslation(language, dirs);
        if (translation.isEmpty()) {
            *error = QStringLiteral("the library's translation %1 is in none of %2")
                         .arg(translationFile(language), dirs.join(QStringLiteral(", ")));
            return false;
        }
        QFile source(translation);
        // QFile::copy() does not overwrite an existing file, so a translation already in the
        // directory makes this fail.
        if (!source.copy(target.filePath(translationFile(language)))) {
            *error = QStringLiteral("cannot copy %1 into %2: %3")
                         .arg(translation, directory, source.errorString());
            return false;
        }
    }
    QSettings ini(target.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    const QStringList files = DemoInstallation::databaseFiles();
    for (int i = 0; i < files.size(); ++i)
        ini.setValue(QLatin1String(databaseKeys[i]), files.at(i));
    ini.setValue(QStringLiteral("settings/language"), language);
    // sync() writes the file now, so status() reflects the write.
    ini.sync();
    if (ini.status() != QSettings::NoError) {
        *error = QStringLiteral("cannot write %1").arg(ini.fileName());
        return false;
    }
    return true;
}

} // namespace InstallationFiles
