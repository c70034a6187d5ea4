/*
 * Tests Profile, which opens four SQLite connections (profile, data, qc, syslog) and keeps a cache
 * of the key/value rows of the profile database. Each test function and data row runs in a fresh
 * TempInstallation. MessageBoxCloser records the message boxes the constructor raises. runProbe
 * starts the separate profileprobe program when a case needs another executable directory, a lock
 * held by another process, or the end of a process. The tests cover where the databases are
 * searched for, which messages missing, empty, unopenable or locked files produce, and how value,
 * setValue and remove affect cache, signals and table. They also check that writes from other
 * threads, which are queued, still reach the table when the profile ends.
 */
#include <QtTest>

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <memory>

#include "messageboxcloser.h"
#include "profile.h"
#include "tempinstallation.h"
#include "vyglobal.h"

namespace {

// The connection names Profile is expected to use, equal to the default file names; tests loop
// over them to check all four connections the same way.
const QStringList connectionNames{QStringLiteral("profile.db"), QStringLiteral("data.db"),
                                  QStringLiteral("qc.db"), QStringLiteral("syslog.db")};

// Resolves relative parts and symlinks, so a relative databaseName and an absolute temporary path
// to the same file compare equal.
QString canonical(const QString &path)
{
    return QFileInfo(path).canonicalFilePath();
}

// Maps a connection name to the matching accessor; any name other than the first three falls
// through to syslogDatabase.
QSqlDatabase connectionOf(Profile &profile, const QString &name)
{
    if (name == QLatin1String("profile.db"))
        return profile.database();
    if (name == QLatin1String("data.db"))
        return profile.dataDatabase();
    if (name == QLatin1String("qc.db"))
        return profile.qcDatabase();
    return profile.syslogDatabase();
}

// Runs the profile probe (a copy of it, or the built one) in workdir and returns the JSON object
// it prints; an empty one when it failed, with its error output logged.
QJsonObject runProbe(const QString &program, const QString &workdir,
                     const QStringList &arguments = {})
{
    QProcess process;
    process.setWorkingDirectory(workdir);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets a GUI application in the probe start without a display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    // A timeout after 120 s, a crash or a non-zero exit code all count as failure; the caller's
    // isEmpty check then fails the test.
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        qWarning() << "profileprobe failed:" << process.errorString() << process.exitCode()
                   << process.readAllStandardError();
        return QJsonObject();
    }
    // Output that does not parse as a JSON object also gives an empty object.
    return QJsonDocument::fromJson(process.readAllStandardOutput()).object();
}

// The SQL failures that follow a profile file without its table are logged, not shown.
void ignoreSqlWarning()
{
    // The pattern matches the "profile.cpp(N):" location that starts Profile's SQL warnings; each
    // call ignores one message, so callers call it once per expected warning.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("profile\\.cpp\\(\\d+\\):")));
}

} // namespace

class tst_Profile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void metaObjectMethods();

    // start-up
    void defaultsWithoutSettings();
    void settingsNames();
    void releaseDirectory();
    void currentDirectoryBeforeRelease();
    void directoryIsNoProfileDatabase();
    void executableDirectory_data();
    void executableDirectory();
    void absoluteProfileName();
    void noProfileDatabase_data();
    void noProfileDatabase();
    void profileWithoutTables();
    void missingDatabaseCreatedEmpty_data();
    void missingDatabaseCreatedEmpty();
    void failedOpenShowsTwoMessages();
    void failedProfileOpen();
    void accessorsReopen();

    // cache and persistence
    void unknownAndInvalidKeys();
    void setValueSaved();
    void setValueUnsaved();
    void invalidValueDeletesRow();
    void removeKnownAndUnknown();
    void value2Registration();
    void value3Registration();
    void restartSeesSavedValues();
    void workerThreadSetValue();
    void lateQueuedWriteKeepsLatest_data();
    void lateQueuedWriteKeepsLatest();
    void registrationKeepsConcurrentValue();
    void writeWaitsForLock();
    void queuedWritesReachTheTable();
    void processEndWritesQueued();
    void lockedDatabase_data();
    void lockedDatabase();
    void busyTimeoutSetting_data();
    void busyTimeoutSetting();

    void processWideInstance();

private:
    // Created in init and destroyed in cleanup, so files and settings never carry over between
    // test functions or data rows.
    std::unique_ptr<TempInstallation> m_installation;
};

// Every test runs in a throw-away installation of its own, its current directory.
void tst_Profile::init()
{
    m_installation = std::make_unique<TempInstallation>();
    // An invalid installation stops the test with the installation's own error text.
    QVERIFY2(m_installation->isValid(), qPrintable(m_installation->errorString()));
}

void tst_Profile::cleanup()
{
    // Drops this test's installation before init builds the next one.
    m_installation.reset();
}

void tst_Profile::metaObjectMethods()
{
    // Only Profile's own methods are listed (from methodOffset, skipping QObject's), in
    // declaration order. lateQueuedWriteKeepsLatest invokes the two private slots by name.
    const QMetaObject &mo = Profile::staticMetaObject;
    QCOMPARE(mo.className(), "Profile");
    // Profile adds no properties of its own.
    QCOMPARE(mo.propertyCount() - mo.propertyOffset(), 0);
    QStringList methods;
    for (int i = mo.methodOffset(); i < mo.methodCount(); ++i) {
        const QMetaMethod m = mo.method(i);
        QStringList names;
        for (const QByteArray &name : m.parameterNames())
            names.append(QString::fromLatin1(name));
        // Each entry encodes method type and access as their enum ints, e.g. "1 2
        // valueChanged(QString,QVariant) key,value" for a public signal and "2 0
        // removeKey(QString) key" for a private slot.
        methods.append(QStringLiteral("%1 %2 %3 %4")
                           .arg(int(m.methodType()))
                           .arg(int(m.access()))
                           .arg(QString::fromLatin1(m.methodSignature()), names.join(',')));
    }
    const int signal = QMetaMethod::Signal, slot = QMetaMethod::Slot;
    const int pub = QMetaMethod::Public, priv = QMetaMethod::Private;
    QCOMPARE(
        methods,
        QStringList(
            {QStringLiteral("%1 %2 valueChanged(QString,QVariant) key,value").arg(signal).arg(pub),
             QStringLiteral("%1 %2 keyRemoved(QString) key").arg(signal).arg(pub),
             QStringLiteral("%1 %2 saveValue(QString,QVariant) key,value").arg(slot).arg(priv),
             QStringLiteral("%1 %2 removeKey(QString) key").arg(slot).arg(priv)}));
}

void tst_Profile::defaultsWithoutSettings()
{
    QVERIFY(m_installation->createDatabases());
    QVERIFY(
        m_installation->putProfileRows({{QStringLiteral("hospital"), QStringLiteral("North")}}));

    // Created before Profile so that any message box the constructor raises is recorded in
    // texts().
    MessageBoxCloser closer;
    Profile profile;
    // A clean start with all four files present raises no message.
    QCOMPARE(closer.texts(), QStringList());
    QCOMPARE(canonical(profile.workdir().path()), canonical(m_installation->path()));
    for (const QString &name : connectionNames) {
        const QSqlDatabase db = connectionOf(profile, name);
        QVERIFY2(db.isValid() && db.isOpen(), qPrintable(name));
        QCOMPARE(db.connectionName(), name);
        QCOMPARE(db.driverName(), QStringLiteral("QSQLITE"));
        // Without a settings file the busy timeout is 30000 ms, passed to SQLite as a connect
        // option on every connection.
        QCOMPARE(db.connectOptions(), QStringLiteral("QSQLITE_BUSY_TIMEOUT=30000"));
        QCOMPARE(canonical(db.databaseName()), canonical(m_installation->filePath(name)));
    }
    // The row written before construction is already in the cache.
    QCOMPARE(profile.value(QStringLiteral("hospital"), QString()),
             QVariant(QStringLiteral("North")));
}

void tst_Profile::settingsNames()
{
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    // An absolute path outside the installation; it is compared below as given, without
    // canonical().
    const QString syslog = QDir(elsewhere.path()).filePath(QStringLiteral("log.sqlite"));
    QVERIFY(m_installation->createProfileDb(QStringLiteral("cfg/settings.sqlite")));
    QVERIFY(m_installation->createDataDb(QStringLiteral("results.db")));
    QVERIFY(m_installation->createQcDb(QStringLiteral("sub/quality.db")));
    QVERIFY(m_installation->createSyslogDb(syslog));
    // Files under the default names that must not be taken.
    QVERIFY(m_installation->createDatabases());
    // Relative names from the settings resolve against the installation directory, so each of the
    // four keys overrides its default file.
    QVERIFY(m_installation->writeSettings(
        {{QStringLiteral("db/profile"), QStringLiteral("cfg/settings.sqlite")},
         {QStringLiteral("db/data"), QStringLiteral("results.db")},
         {QStringLiteral("db/qc"), QStringLiteral("sub/quality.db")},
         {QStringLiteral("db/syslog"), syslog}}));

    MessageBoxCloser closer;
    Profile profile;
    QCOMPARE(closer.texts(), QStringList());
    // Relative names are kept as written, so both sides are made canonical before comparing.
    QCOMPARE(canonical(profile.database().databaseName()),
             canonical(m_installation->filePath(QStringLiteral("cfg/settings.sqlite"))));
    QCOMPARE(canonical(profile.dataDatabase().databaseName()),
             canonical(m_installation->filePath(QStringLiteral("results.db"))));
    QCOMPARE(canonical(profile.qcDatabase().databaseName()),
             canonical(m_installation->filePath(QStringLiteral("sub/quality.db"))));
    QCOMPARE(profile.syslogDatabase().databaseName(), syslog);
    // The connection names stay the default file names.
    QCOMPARE(profile.dataDatabase().connectionName(), QStringLiteral("data.db"));
}

void tst_Profile::releaseDirectory()
{
    // The four databases exist only under release/, not in the current directory, so the search
    // falls back to that subdirectory.
    QVERIFY(m_installation->createDatabases(QStringLiteral("release")));
    QVERIFY(m_installation->putProfileRows({{QStringLiteral("hospital"), QStringLiteral("South")}},
                                           QStringLiteral("release/profile.db")));

    MessageBoxCloser closer;
    Profile profile;
    QCOMPARE(closer.texts(), QStringList());
    QCOMPARE(profile.value(QStringLiteral("hospital")), QVariant(QStringLiteral("South")));
    for (const QString &name : connectionNames) {
        // The names stay relative with the "release/" prefix, so the exact string is compared.
        QCOMPARE(connectionOf(profile, name).databaseName(), QStringLiteral("release/") + name);
        QVERIFY(connectionOf(profile, name).isOpen());
    }
    // The working directory stays the installation, even though the files come from release/.
    QCOMPARE(canonical(profile.workdir().path()), canonical(m_installation->path()));
}

void tst_Profile::currentDirectoryBeforeRelease()
{
    // Both places hold a full set with different hospital values, so the value read shows which
    // one won. The data database follows the profile's directory.
    QVERIFY(m_installation->createDatabases());
    QVERIFY(m_installation->createDatabases(QStringLiteral("release")));
    QVERIFY(
        m_installation->putProfileRows({{QStringLiteral("hospital"), QStringLiteral("current")}}));
    QVERIFY(
        m_installation->putProfileRows({{QStringLiteral("hospital"), QStringLiteral("release")}},
                                       QStringLiteral("release/profile.db")));

    MessageBoxCloser closer;
    Profile profile;
    QCOMPARE(closer.texts(), QStringList());
    QCOMPARE(profile.value(QStringLiteral("hospital")), QVariant(QStringLiteral("current")));
    QCOMPARE(canonical(profile.dataDatabase().databaseName()),
             canonical(m_installation->filePath(QStringLiteral("data.db"))));
}

void tst_Profile::directoryIsNoProfileDatabase()
{
    // A directory named profile.db does not count as a profile database, so the search goes on to
    // release/.
    QVERIFY(QDir().mkpath(QStringLiteral("profile.db")));
    QVERIFY(m_installation->createDatabases(QStringLiteral("release")));

    MessageBoxCloser closer;
    Profile profile;
    QCOMPARE(closer.texts(), QStringList());
    QCOMPARE(profile.database().databaseName(), QStringLiteral("release/profile.db"));
}

void tst_Profile::executableDirectory_data()
{
    // Each row lists comma-separated directories that each get all four databases. The probe runs
    // with work as its current directory and app as its executable directory. Traced over the
    // rows, the first match wins in the order: current directory, executable directory, release
    // under the current directory.
    QTest::addColumn<QString>("profileDirs"); // where profile.db exists, relative to the run
    QTest::addColumn<QString>("expectedBase");

    QTest::newRow("executable's directory only") << "app"
                                                 << "app";
    QTest::newRow("current directory before executable's") << "work,app"
                                                           << "work";
    QTest::newRow("executable's directory before release") << "app,work/release"
                                                           << "app";
    QTest::newRow("release last") << "work/release"
                                  << "work/release";
}

void tst_Profile::executableDirectory()
{
    QFETCH(QString, profileDirs);
    QFETCH(QString, expectedBase);

    QVERIFY(QDir().mkpath(QStringLiteral("work")));
    QVERIFY(QDir().mkpath(QStringLiteral("app")));
    for (const QString &dir : profileDirs.split(QLatin1Char(',')))
        QVERIFY(m_installation->createDatabases(dir));
    const QString probe = m_installation->filePath(QStringLiteral("app/profileprobe"));
    // PROFILEPROBE holds the built probe's path; the copy in app makes app the executable
    // directory of the run.
    QVERIFY(QFile::copy(QStringLiteral(PROFILEPROBE), probe));

    // work becomes the probe's current directory.
    const QJsonObject out = runProbe(probe, m_installation->filePath(QStringLiteral("work")));
    QVERIFY(!out.isEmpty());

    // The probe reports the messages it would have shown; none are expected.
    QCOMPARE(out.value(QStringLiteral("messages")).toArray(), QJsonArray());
    QCOMPARE(canonical(out.value(QStringLiteral("workdir")).toString()),
             canonical(m_installation->filePath(QStringLiteral("work"))));
    const QJsonObject databases = out.value(QStringLiteral("databases")).toObject();
    const QDir runDir(m_installation->filePath(QStringLiteral("work")));
    for (const QString &name : connectionNames) {
        const QString databaseName = databases.value(name).toString();
        QVERIFY2(!databaseName.isEmpty(), qPrintable(name));
        // The reported names may be relative to the run directory, so they are resolved against
        // work before comparing.
        QCOMPARE(canonical(runDir.absoluteFilePath(databaseName)),
                 canonical(m_installation->filePath(expectedBase + QLatin1Char('/') + name)));
    }
}

void tst_Profile::absoluteProfileName()
{
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString profileFile = QDir(elsewhere.path()).filePath(QStringLiteral("p.db"));
    QVERIFY(m_installation->createProfileDb(profileFile));
    // The data.db beside p.db is not taken: only the profile name was set, and the expected data
    // database is the installation's.
    QVERIFY(
        m_installation->createDataDb(QDir(elsewhere.path()).filePath(QStringLiteral("data.db"))));
    QVERIFY(m_installation->createDataDb());
    QVERIFY(m_installation->createQcDb());
    QVERIFY(m_installation->createSyslogDb());
    QVERIFY(m_installation->writeSettings({{QStringLiteral("db/profile"), profileFile}}));

    MessageBoxCloser closer;
    Profile profile;
    QCOMPARE(closer.texts(), QStringList());
    QCOMPARE(profile.database().databaseName(), profileFile);
    // Found in the first candidate, so the other names resolve against the current directory.
    QCOMPARE(canonical(profile.dataDatabase().databaseName()),
             canonical(m_installation->filePath(QStringLiteral("data.db"))));
}

void tst_Profile::noProfileDatabase_data()
{
    QTest::addColumn<QString>("settingsName");
    QTest::addColumn<QString>("constructorName");
    QTest::addColumn<QString>("message");

    // The name used follows a priority: settings first, then the constructor argument, then
    // profile.db. The message names whichever applied, as the third row shows with both given.
    QTest::newRow("default name") << QString() << QString()
                                  << QStringLiteral("找不到配置文件 profile.db");
    QTest::newRow("constructor name")
        << QString() << QStringLiteral("site.db") << QStringLiteral("找不到配置文件 site.db");
    QTest::newRow("settings name")
        << QStringLiteral("conf/vy-missing.db") << QStringLiteral("site.db")
        << QStringLiteral("找不到配置文件 conf/vy-missing.db");
}

void tst_Profile::noProfileDatabase()
{
    QFETCH(QString, settingsName);
    QFETCH(QString, constructorName);
    QFETCH(QString, message);

    // The same priority as in the data rows, to know which file must not appear afterwards.
    const QString name = settingsName.isEmpty()
        ? constructorName.isEmpty() ? QStringLiteral("profile.db") : constructorName
        : settingsName;
    // The executable directory is one of the places searched, so a profile found there would make
    // this case impossible to reach.
    if (QFileInfo::exists(QDir(QCoreApplication::applicationDirPath()).filePath(name)))
        QSKIP("the test executable's directory holds a profile database");
    // The other databases exist, and must not be opened.
    QVERIFY(m_installation->createDataDb());
    QVERIFY(m_installation->createQcDb());
    QVERIFY(m_installation->createSyslogDb());
    if (!settingsName.isEmpty())
        QVERIFY(m_installation->writeSettings({{QStringLiteral("db/profile"), settingsName}}));

    MessageBoxCloser closer;
    std::unique_ptr<Profile> profile(constructorName.isEmpty() ? new Profile
                                                               : new Profile(constructorName));
    // Exactly one message for the missing profile.
    QCOMPARE(closer.texts(), QStringList{message});
    const MessageBoxCloser::Box box = closer.boxes().constFirst();
    // A warning icon with a single Ok button, which is also the default.
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box.defaultButton, QMessageBox::Ok);

    // Without a profile, none of the four connections is registered, so each accessor returns an
    // invalid QSqlDatabase.
    for (const QString &connection : connectionNames) {
        QVERIFY(!QSqlDatabase::contains(connection));
        QVERIFY(!connectionOf(*profile, connection).isValid());
    }
    QVERIFY(profile->keys().isEmpty());

    // The profile still works as a cache: setValue emits valueChanged and value returns the new
    // value.
    QSignalSpy spy(profile.get(), &Profile::valueChanged);
    QVERIFY(spy.isValid());
    profile->setValue(QStringLiteral("hospital"), QStringLiteral("North"), true);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(profile->value(QStringLiteral("hospital")), QVariant(QStringLiteral("North")));
    // processEvents delivers any queued write, and still no file appears under the used name or
    // the default one.
    QCoreApplication::processEvents();
    QVERIFY(!QFileInfo::exists(m_installation->filePath(name)));
    QVERIFY(!QFileInfo::exists(m_installation->filePath(QStringLiteral("profile.db"))));
}

void tst_Profile::profileWithoutTables()
{
    // An empty file opens as a valid SQLite database with no tables, so the initial select fails:
    // one logged warning and one message box.
    QVERIFY(m_installation->createEmptyFile(QStringLiteral("profile.db")));
    QVERIFY(m_installation->createDataDb());
    QVERIFY(m_installation->createQcDb());
    QVERIFY(m_installation->createSyslogDb());

    MessageBoxCloser closer;
    ignoreSqlWarning(); // the select
    Profile profile;
    // Messages show the file as its directory joined with its name; for the current directory that
    // is "./profile.db".
    QCOMPARE(closer.texts(), QStringList{QStringLiteral("错误的配置文件 ./profile.db")});
    QVERIFY(profile.keys().isEmpty());
    QVERIFY(profile.database().isOpen());
    QVERIFY(profile.dataDatabase().isOpen());

    // Later writes fail without a word to the user; the cache keeps the change.
    ignoreSqlWarning();
    profile.setValue(QStringLiteral("hospital"), QStringLiteral("North"), true);
    QCOMPARE(profile.value(QStringLiteral("hospital")), QVariant(QStringLiteral("North")));
    // Still only one box: the failed write is logged and the cached value stays.
    QCOMPARE(closer.boxes().size(), 1);
    // Profile does not create the missing table.
    QVERIFY(profile.database().tables().isEmpty());
}

void tst_Profile::missingDatabaseCreatedEmpty_data()
{
    QTest::addColumn<QString>("missing");
    QTest::newRow("data.db") << QStringLiteral("data.db");
    QTest::newRow("qc.db") << QStringLiteral("qc.db");
    QTest::newRow("syslog.db") << QStringLiteral("syslog.db");
}

void tst_Profile::missingDatabaseCreatedEmpty()
{
    QFETCH(QString, missing);

    QVERIFY(m_installation->createDatabases());
    // One of the three non-profile databases is removed in each row.
    QVERIFY(QFile::remove(m_installation->filePath(missing)));

    MessageBoxCloser closer;
    Profile profile;
    // Opening creates the missing file, so the open succeeds, but the file still draws one warning
    // naming it.
    QCOMPARE(closer.texts(), QStringList{QStringLiteral("错误的数据库文件 ./") + missing});
    QCOMPARE(closer.boxes().constFirst().icon, QMessageBox::Warning);
    // SQLite made the file; it stays, empty.
    const QFileInfo file(m_installation->filePath(missing));
    QVERIFY(file.isFile());
    QCOMPARE(file.size(), 0);
    QVERIFY(connectionOf(profile, missing).isOpen());
}

void tst_Profile::failedOpenShowsTwoMessages()
{
    QVERIFY(m_installation->createDatabases());
    // The qc path runs through directories that do not exist, so SQLite cannot create the file and
    // the open fails.
    QVERIFY(m_installation->writeSettings(
        {{QStringLiteral("db/qc"), QStringLiteral("no/such/dir/qc.db")}}));

    MessageBoxCloser closer;
    Profile profile;
    // Two messages for the same file: the failed open, then the same warning an empty file draws.
    QCOMPARE(closer.texts(),
             QStringList({QStringLiteral("无法打开数据库文件 ./no/such/dir/qc.db"),
                          QStringLiteral("错误的数据库文件 ./no/such/dir/qc.db")}));
    // The databases after it are still opened.
    QVERIFY(profile.syslogDatabase().isOpen());
}

void tst_Profile::failedProfileOpen()
{
    // SQLite refuses paths longer than it can handle, a failure that does not depend on
    // permissions (which a test running as root would bypass).
    // "%2" in the path must reach the text as it is, not be filled with the error.
    const QString segment = QStringLiteral("%2") + QString(198, QLatin1Char('d'));
    const QString name = QStringList({segment, segment, segment, QStringLiteral("profile.db")})
                             .join(QLatin1Char('/'));
    // The file exists, so what fails is the open itself, not the search.
    QVERIFY(m_installation->createEmptyFile(name));
    QVERIFY(m_installation->createDataDb());
    QVERIFY(m_installation->createQcDb());
    QVERIFY(m_installation->createSyslogDb());
    QVERIFY(m_installation->writeSettings({{QStringLiteral("db/profile"), name}}));

    MessageBoxCloser closer;
    // Two warnings are expected: Qt's for a query on a closed database, and one from profile.cpp.
    QTest::ignoreMessage(QtWarningMsg, "QSqlQuery::exec: database not open");
    ignoreSqlWarning();
    Profile profile;
    const QStringList texts = closer.texts();
    QCOMPARE(texts.size(), 2);
    // The first message is the load-failure text with the full path, a newline, then SQLite's
    // error text. Matching the whole path as a prefix shows that the "%2" segments came through
    // intact.
    const QString loadPrefix = QStringLiteral("无法加载配置文件 ./") + name + QLatin1Char('\n');
    QVERIFY2(texts.at(0).startsWith(loadPrefix), qPrintable(texts.at(0)));
    const QString errorText = texts.at(0).mid(loadPrefix.size());
    QVERIFY(!errorText.trimmed().isEmpty());
    // The second message is the same wrong-profile text a table-less file draws.
    QCOMPARE(texts.at(1), QStringLiteral("错误的配置文件 ./") + name);
    QVERIFY(profile.keys().isEmpty());
    // The other databases still open after the profile fails.
    QVERIFY(profile.dataDatabase().isOpen());
}

void tst_Profile::accessorsReopen()
{
    QVERIFY(m_installation->createDatabases());
    Profile profile;
    for (const QString &name : connectionNames) {
        // database(name, false) returns the shared connection without opening it. Closing it here
        // shows that each accessor reopens the connection it returns.
        QSqlDatabase::database(name, false).close();
        QVERIFY(!QSqlDatabase::database(name, false).isOpen());
        QVERIFY(connectionOf(profile, name).isOpen());
    }
}

void tst_Profile::unknownAndInvalidKeys()
{
    QVERIFY(m_installation->createDatabases());
    QVERIFY(m_installation->putProfileRows({{QStringLiteral("stored"), 3}}));
    Profile profile;
    QSignalSpy changed(&profile, &Profile::valueChanged);
    QVERIFY(changed.isValid());

    QCOMPARE(profile.keys(), QStringList{QStringLiteral("stored")});
    // Looking up an unknown key returns the default and registers the key in keys(). Keys are
    // case-sensitive, so "Stored" is a new key.
    QCOMPARE(profile.value(QStringLiteral("unknown"), 5), QVariant(5));
    QCOMPARE(profile.value(QStringLiteral("Stored"), 6), QVariant(6)); // keys are case-sensitive
    QCOMPARE(profile.value(QStringLiteral("stored"), 6).toInt(), 3);
    QStringList keys = profile.keys();
    keys.sort();
    QCOMPARE(keys,
             QStringList(
                 {QStringLiteral("Stored"), QStringLiteral("stored"), QStringLiteral("unknown")}));
    // Registration wrote nothing and announced nothing.
    QCOMPARE(changed.count(), 0);
    QCOMPARE(m_installation->profileRows().keys(), QStringList{QStringLiteral("stored")});

    // Caching an invalid value makes value() fall back to the default, as for an absent key.
    profile.setValue(QStringLiteral("stored"), QVariant(), false);
    QCOMPARE(profile.value(QStringLiteral("stored"), 7), QVariant(7));
}

void tst_Profile::setValueSaved()
{
    QVERIFY(m_installation->createDatabases());
    Profile profile;
    QSignalSpy changed(&profile, &Profile::valueChanged);
    QVERIFY(changed.isValid());

    // The profile lives on the test's thread here.
    profile.setValue(QStringLiteral("hospital"), QStringLiteral("North"), true);
    // On the profile's own thread the row is written before setValue returns.
    QCOMPARE(m_installation->profileRows().value(QStringLiteral("hospital")),
             QVariant(QStringLiteral("North")));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0), QVariant(QStringLiteral("hospital")));
    QCOMPARE(changed.at(0).at(1), QVariant(QStringLiteral("North")));

    // A second save replaces the row instead of adding one.
    profile.setValue(QStringLiteral("hospital"), QStringLiteral("South"), true);
    QCOMPARE(m_installation->profileRows(),
             QVariantMap({{QStringLiteral("hospital"), QStringLiteral("South")}}));
}

void tst_Profile::setValueUnsaved()
{
    QVERIFY(m_installation->createDatabases());
    QVERIFY(
        m_installation->putProfileRows({{QStringLiteral("hospital"), QStringLiteral("North")}}));
    {
        Profile profile;
        QSignalSpy changed(&profile, &Profile::valueChanged);
        QVERIFY(changed.isValid());
        // With save false only the cache changes: no signal even after processEvents, no row
        // change, and a restart reads the old row.
        profile.setValue(QStringLiteral("hospital"), QStringLiteral("South"), false);
        QCOMPARE(profile.value(QStringLiteral("hospital")), QVariant(QStringLiteral("South")));
        QCoreApplication::processEvents();
        QCOMPARE(changed.count(), 0);
        QCOMPARE(m_installation->profileRows().value(QStringLiteral("hospital")),
                 QVariant(QStringLiteral("North")));
    }
    Profile restarted;
    QCOMPARE(restarted.value(QStringLiteral("hospital")), QVariant(QStringLiteral("North")));
}

void tst_Profile::invalidValueDeletesRow()
{
    QVERIFY(m_installation->createDatabases());
    QVERIFY(m_installation->putProfileRows(
        {{QStringLiteral("hospital"), QStringLiteral("North")}, {QStringLiteral("qc_method"), 2}}));
    Profile profile;
    QSignalSpy changed(&profile, &Profile::valueChanged);
    QVERIFY(changed.isValid());
    // Saving an invalid QVariant deletes the row but still emits valueChanged. The key stays in
    // keys(), and value() gives the default.
    profile.setValue(QStringLiteral("hospital"), QVariant(), true);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(m_installation->profileRows().keys(), QStringList{QStringLiteral("qc_method")});
    QVERIFY(profile.keys().contains(QStringLiteral("hospital")));
    QCOMPARE(profile.value(QStringLiteral("hospital"), QStringLiteral("none")),
             QVariant(QStringLiteral("none")));
}

void tst_Profile::removeKnownAndUnknown()
{
    QVERIFY(m_installation->createDatabases());
    QVERIFY(m_installation->putProfileRows(
        {{QStringLiteral("hospital"), QStringLiteral("North")}, {QStringLiteral("qc_method"), 2}}));
    Profile profile;
    QSignalSpy removed(&profile, &Profile::keyRemoved);
    QVERIFY(removed.isValid());

    // remove drops the key from cache and table and emits keyRemoved.
    profile.remove(QStringLiteral("hospital"));
    QCOMPARE(removed.count(), 1);
    QCOMPARE(removed.at(0).at(0), QVariant(QStringLiteral("hospital")));
    QCOMPARE(profile.keys(), QStringList{QStringLiteral("qc_method")});
    QCOMPARE(m_installation->profileRows().keys(), QStringList{QStringLiteral("qc_method")});

    // A row the cache does not know (written behind the profile's back) is deleted as well.
    QVERIFY(m_installation->putProfileRows({{QStringLiteral("stray"), 1}}));
    profile.remove(QStringLiteral("stray"));
    // The stray key also emits keyRemoved, although the cache never held it.
    QCOMPARE(removed.count(), 2);
    QCOMPARE(profile.keys(), QStringList{QStringLiteral("qc_method")});
    QCOMPARE(m_installation->profileRows().keys(), QStringList{QStringLiteral("qc_method")});
}

void tst_Profile::value2Registration()
{
    QVERIFY(m_installation->createDatabases());
    QVERIFY(m_installation->putProfileRows(
        {{QStringLiteral("b"), QStringLiteral("B")}, {QStringLiteral("c"), QStringLiteral("C")}}));
    Profile profile;

    // value2 returns the first key's value if set, else the second's, else the default. "a" is
    // unset and "b" holds B, so B comes back and "a" is registered.
    QCOMPARE(profile.value2(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("d")),
             QVariant(QStringLiteral("B")));
    QVERIFY(profile.keys().contains(QStringLiteral("a")));

    // Neither "x" nor "y" is set, so the default comes back and both are registered.
    QCOMPARE(profile.value2(QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("d")),
             QVariant(QStringLiteral("d")));
    QVERIFY(profile.keys().contains(QStringLiteral("x")));
    QVERIFY(profile.keys().contains(QStringLiteral("y")));

    // With the first key set the second is not consulted, hence not registered.
    QCOMPARE(profile.value2(QStringLiteral("c"), QStringLiteral("z"), QStringLiteral("d")),
             QVariant(QStringLiteral("C")));
    QVERIFY(!profile.keys().contains(QStringLiteral("z")));
    // Still two rows: lookups and registrations never write.
    QCOMPARE(m_installation->profileRows().size(), 2);
}

void tst_Profile::value3Registration()
{
    QVERIFY(m_installation->createDatabases());
    QVERIFY(m_installation->putProfileRows({{QStringLiteral("c"), QStringLiteral("C")}}));
    Profile profile;

    // Three-key form of the same rule. (a,b,c) gives C and registers a and b. (c,e,f) stops at c,
    // so e and f are not registered. (g,c,h) registers g but not h. (i,j,k) gives the default and
    // registers all three. The sorted keys are a b c g i j k.
    QCOMPARE(profile.value3(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"),
                            QStringLiteral("d")),
             QVariant(QStringLiteral("C")));
    QCOMPARE(profile.value3(QStringLiteral("c"), QStringLiteral("e"), QStringLiteral("f"),
                            QStringLiteral("d")),
             QVariant(QStringLiteral("C")));
    QCOMPARE(profile.value3(QStringLiteral("g"), QStringLiteral("c"), QStringLiteral("h"),
                            QStringLiteral("d")),
             QVariant(QStringLiteral("C")));
    QCOMPARE(profile.value3(QStringLiteral("i"), QStringLiteral("j"), QStringLiteral("k"),
                            QStringLiteral("d")),
             QVariant(QStringLiteral("d")));
    QStringList keys = profile.keys();
    keys.sort();
    QCOMPARE(keys,
             QStringList({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"),
                          QStringLiteral("g"), QStringLiteral("i"), QStringLiteral("j"),
                          QStringLiteral("k")}));
}

void tst_Profile::restartSeesSavedValues()
{
    QVERIFY(m_installation->createDatabases());
    const QByteArray blob = QByteArray::fromHex("00ff10");
    {
        Profile profile;
        // Text, integer, real and blob values go through a close and reopen. The unsaved
        // "transient" and the removed, never-set "never" leave no row.
        profile.setValue(QStringLiteral("text"), QStringLiteral("不凝"), true);
        profile.setValue(QStringLiteral("integer"), 42, true);
        profile.setValue(QStringLiteral("real"), 2.5, true);
        profile.setValue(QStringLiteral("blob"), blob, true);
        profile.setValue(QStringLiteral("transient"), 1, false);
        profile.remove(QStringLiteral("never"));
    }
    Profile restarted;
    QStringList keys = restarted.keys();
    keys.sort();
    QCOMPARE(keys,
             QStringList({QStringLiteral("blob"), QStringLiteral("integer"), QStringLiteral("real"),
                          QStringLiteral("text")}));
    QCOMPARE(restarted.value(QStringLiteral("text")).toString(), QStringLiteral("不凝"));
    QCOMPARE(restarted.value(QStringLiteral("integer")).toInt(), 42);
    QCOMPARE(restarted.value(QStringLiteral("real")).toDouble(), 2.5);
    QCOMPARE(restarted.value(QStringLiteral("blob")).toByteArray(), blob);
}

void tst_Profile::workerThreadSetValue()
{
    QVERIFY(m_installation->createDatabases());
    Profile profile;
    QSignalSpy changed(&profile, &Profile::valueChanged);
    QVERIFY(changed.isValid());

    QVariant seenInWorker;
    // The worker's lambda captures by reference; the test waits for the thread before those locals
    // end.
    QScopedPointer<QThread> worker(QThread::create([&] {
        profile.setValue(QStringLiteral("hospital"), QStringLiteral("North"), true);
        seenInWorker = profile.value(QStringLiteral("hospital"));
    }));
    worker->start();
    QVERIFY(worker->wait(60000));

    // The cache and the signal update at once in the worker.
    QCOMPARE(seenInWorker, QVariant(QStringLiteral("North")));
    QCOMPARE(profile.value(QStringLiteral("hospital")), QVariant(QStringLiteral("North")));
    QCOMPARE(changed.count(), 1);
    // Queued to the profile's thread, which has not run its event loop yet.
    QVERIFY(m_installation->profileRows().isEmpty());
    // QTRY_COMPARE_WITH_TIMEOUT keeps processing events, which delivers the queued write to the
    // table.
    QTRY_COMPARE_WITH_TIMEOUT(m_installation->profileRows().value(QStringLiteral("hospital")),
                              QVariant(QStringLiteral("North")), 30000);
}

void tst_Profile::lateQueuedWriteKeepsLatest_data()
{
    QTest::addColumn<bool>("removeLatest");
    QTest::addColumn<bool>("lateIsRemoval");
    // row is the table value expected at the end; an invalid QVariant means no row, as
    // QVariantMap::value returns for a missing key.
    QTest::addColumn<QVariant>("row");

    // The latest change, made on the profile's thread, is already in the table when the queued
    // write of an earlier change from another thread arrives.
    QTest::newRow("set, then a late set") << false << false << QVariant(QStringLiteral("new"));
    QTest::newRow("set, then a late remove") << false << true << QVariant(QStringLiteral("new"));
    QTest::newRow("remove, then a late set") << true << false << QVariant();
}

// Two threads that change one key race between taking the cache lock and queueing their write:
// a soak of 3000 rounds of two writers saw the table keep the older value six times.
void tst_Profile::lateQueuedWriteKeepsLatest()
{
    QFETCH(bool, removeLatest);
    QFETCH(bool, lateIsRemoval);
    QFETCH(QVariant, row);

    QVERIFY(m_installation->createDatabases());
    Profile profile;
    const QString key = QStringLiteral("hospital");

    // On the profile's own thread saves and removes reach the table at once, so the row holds the
    // latest change before the late call.
    profile.setValue(key, QStringLiteral("old"), true);
    if (removeLatest)
        profile.remove(key);
    else
        profile.setValue(key, QStringLiteral("new"), true);
    QCOMPARE(m_installation->profileRows().value(key), row);

    // The late write, delivered the way the queued connection delivers it.
    const bool invoked = lateIsRemoval
        ? QMetaObject::invokeMethod(&profile, "removeKey", Qt::QueuedConnection,
                                    Q_ARG(QString, key))
        : QMetaObject::invokeMethod(&profile, "saveValue", Qt::QueuedConnection,
                                    Q_ARG(QString, key), Q_ARG(QVariant, QStringLiteral("old")));
    QVERIFY(invoked);
    QCoreApplication::sendPostedEvents(&profile, QEvent::MetaCall);

    // The stale "old" write changes neither the table nor the cache.
    QCOMPARE(m_installation->profileRows().value(key), row);
    QCOMPARE(profile.value(key), row);
}

void tst_Profile::registrationKeepsConcurrentValue()
{
    QVERIFY(m_installation->createDatabases());
    Profile profile;

    // A reader registers each key while a writer stores it, the two released together key by
    // key: whichever comes first, the stored value must be what remains.
    const int count = 20000;
    // Each round's key is distinct, e.g. key0 to key19999.
    auto key = [](int i) { return QStringLiteral("key%1").arg(i); };
    QAtomicInt arrived;
    // A barrier: each thread adds one and waits until the counter reaches 2*(round+1), e.g. 2 in
    // round 0 and 4 in round 1. The reader's lookup and the writer's set of the same key are thus
    // released together.
    auto together = [&](int round) {
        arrived.fetchAndAddOrdered(1);
        while (arrived.loadAcquire() < 2 * (round + 1))
            QThread::yieldCurrentThread();
    };
    QScopedPointer<QThread> reader(QThread::create([&] {
        for (int i = 0; i < count; ++i) {
            together(i);
            // Registers the key with -1 if it is absent. Whether this runs before or after the
            // set, the set value must remain.
            profile.value(key(i), -1);
        }
    }));
    QScopedPointer<QThread> writer(QThread::create([&] {
        for (int i = 0; i < count; ++i) {
            together(i);
            profile.setValue(key(i), i, false);
        }
    }));
    reader->start();
    writer->start();
    QVERIFY(reader->wait(120000));
    QVERIFY(writer->wait(120000));

    for (int i = 0; i < count; ++i)
        QCOMPARE(profile.value(key(i), -1), QVariant(i));
    // Exactly count keys: racing registration and set never duplicate a key.
    QCOMPARE(profile.keys().size(), count);
}

void tst_Profile::writeWaitsForLock()
{
    QVERIFY(m_installation->createDatabases());
    Profile profile;
    QVERIFY(profile.database().isOpen());

    // Another connection takes the database's write lock, holds it briefly (well under the
    // busy timeout) and commits.
    const QString path = m_installation->filePath(QStringLiteral("profile.db"));
    QSemaphore locked;
    QAtomicInt committing;
    bool lockerOk = false;
    // The locker uses its own named connection in its own thread. It takes the write lock with an
    // uncommitted insert, signals, waits, and raises committing just before it commits.
    QScopedPointer<QThread> locker(QThread::create([&] {
        const QString name = QStringLiteral("tst_profile-locker");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(path);
            bool ok = db.open();
            QSqlQuery query(db);
            ok = ok && query.exec(QStringLiteral("begin exclusive"));
            ok = ok
                && query.exec(
                    QStringLiteral("insert into profile (name, value) values ('locker', 1)"));
            locked.release();
            sleep(300); // the span during which the profile's write has to wait
            committing.storeRelease(1);
            lockerOk = ok && query.exec(QStringLiteral("commit"));
        }
        // Called after the inner block has destroyed the QSqlDatabase handle, so the connection is
        // no longer in use when removed.
        QSqlDatabase::removeDatabase(name);
    }));
    locker->start();
    // The write starts only once the lock is held, so it must meet the lock.
    QVERIFY(locked.tryAcquire(1, 60000));

    profile.setValue(QStringLiteral("hospital"), QStringLiteral("North"), true);
    // Read immediately after setValue returns. A return before the locker's commit would read 0,
    // since the flag is raised only just before the commit.
    const bool returnedAfterCommit = committing.loadAcquire();
    QVERIFY(locker->wait(60000));
    // The write returned only after the lock was given up, and it was not lost.
    QVERIFY(returnedAfterCommit);
    QVERIFY(lockerOk);
    // Both the locker's row and the profile's row are present.
    QCOMPARE(m_installation->profileRows(),
             QVariantMap({{QStringLiteral("hospital"), QStringLiteral("North")},
                          {QStringLiteral("locker"), 1}}));
}

// Changes made on other threads are queued to the profile's thread, and Qt drops what is still
// queued when the object goes: 30 of 30 rounds lost the workers' last writes. No event loop runs
// here between the changes and the end of the profile.
void tst_Profile::queuedWritesReachTheTable()
{
    for (int round = 0; round < 5; ++round) {
        TempInstallation inst;
        QVERIFY2(inst.isValid(), qPrintable(inst.errorString()));
        QVERIFY(inst.createDatabases());
        QVariantMap cached;
        {
            Profile profile;
            // The cached values are taken while the profile lives. The profile is destroyed at the
            // end of the block with no event loop run, and afterwards the table must equal them.
            QVERIFY(TempInstallation::changeFromWorkers(profile, 4, 50));
            cached = TempInstallation::cachedValues(profile);
        }
        // worker0..3 and shared; the doomed keys were removed last.
        QCOMPARE(cached.size(), 5);
        QCOMPARE(inst.profileRows(), cached);
    }
}

// The process-wide profile ends after the application object, which drops queued calls too.
void tst_Profile::processEndWritesQueued()
{
    for (int round = 0; round < 3; ++round) {
        TempInstallation inst;
        QVERIFY2(inst.isValid(), qPrintable(inst.errorString()));
        QVERIFY(inst.createDatabases());
        // The probe changes values from four workers and exits. The values it reports must all be
        // in the table once the process has ended.
        const QJsonObject out = runProbe(QStringLiteral(PROFILEPROBE), inst.path(),
                                         {QStringLiteral("--workers"), QStringLiteral("4")});
        QVERIFY(!out.isEmpty());
        QCOMPARE(out.value(QStringLiteral("messages")).toArray(), QJsonArray());
        const QVariantMap cached = out.value(QStringLiteral("values")).toObject().toVariantMap();
        QCOMPARE(cached.size(), 5);
        QCOMPARE(inst.profileRows(), cached);
    }
}

void tst_Profile::lockedDatabase_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("message"); // how the only message begins

    // Each row has its own prefix: the load text for the profile, the open text for another
    // database, each followed by the busy/locked text and SQLite's message.
    QTest::newRow("profile.db") << "profile.db"
                                << QStringLiteral(
                                       "无法加载配置文件 ./profile.db\n数据库忙或被锁定：");
    QTest::newRow("data.db") << "data.db"
                             << QStringLiteral("无法打开数据库文件 ./data.db\n数据库忙或被锁定：");
}

// A database that another process keeps locked past the busy timeout is no wrong file: the user
// is told that it is locked, with SQLite's own text.
void tst_Profile::lockedDatabase()
{
    QFETCH(QString, file);
    QFETCH(QString, message);

    QVERIFY(m_installation->createDatabases());
    // A 200 ms busy timeout makes the probe give up quickly while the lock is held.
    QVERIFY(m_installation->writeSettings({{QStringLiteral("db/busy_timeout"), 200}}));

    // This process is the other one: it holds the lock while the probe starts up.
    const QString name = QStringLiteral("tst_profile-holder");
    QJsonObject out;
    {
        // This process holds an exclusive lock on the file for the whole probe run. The rollback
        // afterwards leaves the file unchanged.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(m_installation->filePath(file));
        QVERIFY(db.open());
        QSqlQuery query(db);
        QVERIFY2(query.exec(QStringLiteral("begin exclusive")),
                 qPrintable(query.lastError().text()));
        out = runProbe(QStringLiteral(PROFILEPROBE), m_installation->path());
        QVERIFY(query.exec(QStringLiteral("rollback")));
    }
    // Called after the block has destroyed db, so the connection is no longer in use.
    QSqlDatabase::removeDatabase(name);

    QVERIFY(!out.isEmpty());
    const QJsonArray messages = out.value(QStringLiteral("messages")).toArray();
    // Exactly one message: the locked file is not also reported as a wrong file.
    QCOMPARE(messages.size(), 1);
    const QString text = messages.at(0).toString();
    QVERIFY2(text.startsWith(message), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("database is locked")), qPrintable(text));
}

void tst_Profile::busyTimeoutSetting_data()
{
    QTest::addColumn<QVariant>("setting"); // invalid: none in settings.ini
    QTest::addColumn<int>("timeout");
    QTest::addColumn<bool>("warns");

    // Non-negative integers are used as given, 0 included. A negative number or text falls back to
    // 30000 with a warning that names the key.
    QTest::newRow("none") << QVariant() << 30000 << false;
    QTest::newRow("250") << QVariant(250) << 250 << false;
    QTest::newRow("0") << QVariant(0) << 0 << false;
    QTest::newRow("negative") << QVariant(-1) << 30000 << true;
    QTest::newRow("text") << QVariant(QStringLiteral("soon")) << 30000 << true;
}

void tst_Profile::busyTimeoutSetting()
{
    QFETCH(QVariant, setting);
    QFETCH(int, timeout);
    QFETCH(bool, warns);

    QVERIFY(m_installation->createDatabases());
    if (setting.isValid())
        QVERIFY(m_installation->writeSettings({{QStringLiteral("db/busy_timeout"), setting}}));
    if (warns)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("db/busy_timeout")));

    MessageBoxCloser closer;
    Profile profile;
    QCOMPARE(closer.texts(), QStringList());
    // All four connections get the same timeout.
    for (const QString &name : connectionNames) {
        QCOMPARE(QSqlDatabase::database(name, false).connectOptions(),
                 QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(timeout));
    }
}

void tst_Profile::processWideInstance()
{
    QVERIFY(m_installation->createDatabases());
    QVERIFY(
        m_installation->putProfileRows({{QStringLiteral("hospital"), QStringLiteral("North")}}));

    MessageBoxCloser closer;
    // Since it reads this test's installation, the process-wide profile is created by this first
    // call; it has no parent and ends after the application object.
    Profile &profile = Profile::instance();
    QCOMPARE(&Profile::instance(), &profile);
    QCOMPARE(profile.parent(), nullptr);
    QCOMPARE(closer.texts(), QStringList());
    QCOMPARE(profile.value(QStringLiteral("hospital")), QVariant(QStringLiteral("North")));
    QCOMPARE(canonical(profile.database().databaseName()),
             canonical(m_installation->filePath(QStringLiteral("profile.db"))));
}

// QTEST_MAIN creates a QApplication when widgets are linked, which the message boxes need.
QTEST_MAIN(tst_Profile)
#include "tst_profile.moc"
