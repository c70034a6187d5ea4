#ifndef INSTALLATIONFILES_H
#define INSTALLATIONFILES_H

#include <QString>
#include <QStringList>

// An installation's files as the library reads them: settings.ini of the current directory
// (group db names the four databases, settings/language the language of the library's texts),
// the profile database looked for in ".", the executable's directory and "release", the other
// three beside it. Programs check an installation with find() before the profile starts, because
// the profile's start-up tells a missing profile database only in a message box (a log line
// without widgets) and goes on, and creates any other missing database as an empty file.
namespace InstallationFiles {

struct Lookup
{
    QString profileName; // the profile database's name, as settings.ini gives it
    QString directory; // the first candidate directory holding it; empty when none does
    QString missing; // the path of the first other database that is not there, if any

    bool isComplete() const { return !directory.isEmpty() && missing.isEmpty(); }
};

// Looks from the current directory, as the profile's start-up will. A database that
// settings.ini puts on a PostgreSQL server is not looked for.
Lookup find();

// Whether a db setting names a PostgreSQL database (postgresql:// or postgres://) rather than
// a file, as the profile reads it.
bool isServerAddress(const QString &setting);

// The library's own language, that of its texts, which needs no translation.
QString sourceLanguage();
// Where the library's translations (vy_<language>.qm) are looked for: `first` when given, the
// executable's directory (the build tree) and its ../translations (an installed package).
QStringList translationDirs(const QString &first = QString());
// The languages an installation can be given: the library's own, then each one a translation is
// found for in `dirs`.
QStringList languages(const QStringList &dirs);
// `given` as settings.ini names it ("zh" is the library's own "zh_CN"); empty when it is none
// of languages(dirs).
QString language(const QString &given, const QStringList &dirs);

// Writes settings.ini into `directory`: the db group naming the four database files and the
// language as settings/language. For a language other than the library's own, the translation
// found in `dirs` is copied beside the databases, the first place the library's translators look.
bool writeSettings(const QString &directory, const QString &language, const QStringList &dirs,
                   QString *error);

} // namespace InstallationFiles

#endif // INSTALLATIONFILES_H
