#ifndef TEMPINSTALLATION_H
#define TEMPINSTALLATION_H

#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

class Profile;

// A throw-away installation: a temporary directory that is the process's current directory
// while the object lives, with real SQLite files made on request.
//
//     TempInstallation inst;
//     QVERIFY2(inst.isValid(), qPrintable(inst.errorString()));
//     QVERIFY(inst.createDatabases());                       // the four files, tables included
//     QVERIFY(inst.writeSettings({{"db/data", "res.db"}}));  // optional settings.ini
//     QVERIFY(inst.putProfileRows({{"hospital", "North"}}));
//     Profile profile;                                       // finds ./profile.db
//     QCOMPARE(inst.profileRows().value("hospital"), QVariant("North"));
//
// Relative file names are taken inside the temporary directory. Every read and write goes
// through a connection of its own that is closed again before the call returns, so it never
// shares state with the connections under test. The destructor restores the previous current
// directory and removes the four process-wide connections "profile.db", "data.db", "qc.db" and
// "syslog.db" (so the next test starts with none registered); do not keep the process-wide
// Profile::instance() across such a fixture.
class TempInstallation
{
public:
    TempInstallation();
    ~TempInstallation();

    bool isValid() const { return m_valid; }
    QString errorString() const { return m_error; }

    QString path() const { return m_dir.path(); }
    QString filePath(const QString &name) const;

    // Each creates the file with its tables (in subdirectories that are made as needed).
    // profile.db: profile(name text primary key, value)
    // data.db:    curve(id integer primary key, patientId integer, item text, version integer,
    //             curve blob) and patient(id integer primary key, sampleNo text, date text)
    // qc.db:      qc(id integer primary key, item text, lot text, value real, date text)
    // syslog.db:  syslog(id integer primary key, time text, level integer, message text)
    bool createProfileDb(const QString &file = QStringLiteral("profile.db"));
    bool createDataDb(const QString &file = QStringLiteral("data.db"));
    bool createQcDb(const QString &file = QStringLiteral("qc.db"));
    bool createSyslogDb(const QString &file = QStringLiteral("syslog.db"));
    // All four under their default names, in subdir (relative to the installation) or at the top.
    bool createDatabases(const QString &subdir = QString());
    // An empty regular file (for "exists but holds no tables").
    bool createEmptyFile(const QString &file);

    // settings.ini in the installation; keys as QSettings sees them ("db/profile" ...).
    bool writeSettings(const QVariantMap &values);

    // Rows of table profile: written with "insert or replace", read back as name -> value
    // exactly as the SQLite driver returns them.
    bool putProfileRows(const QVariantMap &rows,
                        const QString &file = QStringLiteral("profile.db"));
    QVariantMap profileRows(const QString &file = QStringLiteral("profile.db")) const;

    // One statement on a private connection to file. select returns every row as a list of
    // column values; both return false / an empty list on failure and log the SQL error.
    bool exec(const QString &file, const QString &sql, const QVariantList &binds = {}) const;
    QList<QVariantList> select(const QString &file, const QString &sql,
                               const QVariantList &binds = {}) const;

    // Unregisters "profile.db", "data.db", "qc.db" and "syslog.db" from Qt's registry.
    static void removeProfileConnections();

    // Saved changes to profile from `workers` threads at once, waited for (a minute at most;
    // false if a thread is still running then). Thread n makes `changes` rounds of: its own key
    // "worker<n>", the key "shared" that all threads write, and "doomed<n>", which it removes
    // instead in every fifth round and in the last one. Values are texts naming thread and round.
    static bool changeFromWorkers(Profile &profile, int workers, int changes);
    // The profile's cached keys that have a value, with that value: what the table should hold
    // once every saved change is written.
    static QVariantMap cachedValues(Profile &profile);

private:
    Q_DISABLE_COPY(TempInstallation)
    bool execAll(const QString &file, const QStringList &statements);

    QTemporaryDir m_dir;
    QString m_previousDir;
    QString m_error;
    bool m_valid = false;
};

#endif // TEMPINSTALLATION_H
