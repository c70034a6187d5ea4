/*
 * Tests the vyctl command-line tool end to end by starting it as a separate process against a
 * temporary installation that is rebuilt for every test, always from a scratch working directory.
 * Each test seeds the installation's SQLite databases directly through TempInstallation with
 * profile rows, patients or curve blobs. It then runs one or more commands through the vyctl
 * helper and checks the exit code, standard output, standard error or parsed JSON. Many tests then
 * read the databases or the file system again, to prove what was written and what was not. The
 * expected exit codes are 2 for bad usage, 5 for a damaged curve, 6 for an unusable installation
 * and 7 for an init that handled an interrupt. Plots are checked by sampling pixels where the
 * reported plot geometry says the curves must lie.
 */
#include <QtTest>

#include "tempinstallation.h"
#include "vyctlprocess.h"

#include <QDataStream>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include <cmath>
#include <csignal>
#include <limits>
#include <memory>

// Drives vyctl's installation commands as a process against a temporary installation. Result
// kinds, texts and densities expected below are the worked examples of the result text and
// clot curve rules; curve blobs are written here field by field in QDataStream's default form
// (big-endian, 64-bit doubles), not by the library.

namespace {

using Run = VyctlRun;

// One segment of a curve blob. Its values lie at x = start, start + step, and so on: the export
// test below sees x 2 and 2.5 for start 2 and step 0.5. blob writes the three fields in this
// order.
struct Segment
{
    double start;
    double step;
    QVector<double> values;
};

// Serializes a curve blob as a qint32 point type and a quint32 segment count, 8 bytes together.
// Each segment follows as its start and step doubles, a quint32 value count and the values.
// blob(0, {{0, 1, {1, 2}}}) is therefore 8 + 20 + 16 = 44 bytes, and its value count sits at bytes
// 24 to 27. Type 0 is listed by vyctl as raw and type 1 as od.
QByteArray blob(qint32 type, const QVector<Segment> &segments)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // The counts are taken from the vectors, so a blob built here is always self-consistent.
    // Damaged blobs are made by patching bytes afterwards or by writing them in hex.
    out << type << quint32(segments.size());
    for (const Segment &s : segments) {
        out << s.start << s.step << quint32(s.values.size());
        for (double v : s.values)
            out << v;
    }
    return bytes;
}

// The worked example of the raw-to-density conversion: 100 values of 1000 from x 0 in steps of
// 0.1, with 10 at index 50 (density 2) and 0 at index 60 (density capped at 5).
QVector<double> workedExample()
{
    // Every other value equals the baseline of 1000, so its density is log10(1000 / 1000) = 0, and
    // the export shows those points as "x,1000,0". The baseline window x 3.0 to 3.9 covers indices
    // 30 to 39, all 1000.
    QVector<double> values(100, 1000.0);
    values[50] = 10.0;
    values[60] = 0.0;
    return values;
}

// A curve whose path is easy to follow: flat at 1000 until x 15, a straight fall to 500 at
// x 25, then flat to x 40.
QVector<double> rampCurve()
{
    // With the callers' step of 0.1, the 401 values span x 0 to 40. Index k below 150 is 1000.
    // From 150 to 249 the value drops 5 per step, so k 200 is 750 and k 249 is 505. From k 250 on
    // it is 500, which gives the largest density, log10(1000 / 500).
    QVector<double> values(401);
    for (int k = 0; k < values.size(); ++k)
        values[k] = k < 150 ? 1000.0 : k < 250 ? 1000.0 - (k - 150) * 5.0 : 500.0;
    return values;
}

// Sums the absolute red, green and blue differences and ignores alpha. With the tolerance of 60
// used throughout, a pixel off by 20 in each channel still matches, and one off by 61 in a single
// channel does not.
bool near(QRgb pixel, const QColor &colour, int tolerance)
{
    return std::abs(qRed(pixel) - colour.red()) + std::abs(qGreen(pixel) - colour.green())
        + std::abs(qBlue(pixel) - colour.blue())
        <= tolerance;
}

// Whether a pixel of about `colour` lies within `radius` of p.
bool colourAround(const QImage &image, QPointF p, const QColor &colour, int radius = 2)
{
    // Scans the square of side 2 * radius + 1 centred on the rounded point, 5 by 5 pixels by
    // default. Coordinates outside the image are skipped, so a point on the picture's edge never
    // reads out of range.
    const int cx = qRound(p.x()), cy = qRound(p.y());
    for (int y = cy - radius; y <= cy + radius; ++y) {
        for (int x = cx - radius; x <= cx + radius; ++x) {
            if (image.valid(x, y) && near(image.pixel(x, y), colour, 60))
                return true;
        }
    }
    return false;
}

} // namespace

// Each private slot is a QtTest test function. A slot ending in _data supplies rows for the slot
// of the same name, which then runs once per row and reads the row's columns with QFETCH.
class tst_VyctlResults : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest calls init before, and cleanup after, each test function and each of its data rows.
    // Every run therefore gets a new installation and a new working directory.
    void init();
    void cleanup();

    void missingInstallation_data();
    void missingInstallation();
    void profileCommands();
    void profileValuesShownAlike_data();
    void profileValuesShownAlike();
    void profileKeys();
    void profileListOfAFreshInstallation();
    void profileBadInput_data();
    void profileBadInput();
    void profileWriteRefused();
    void resultParse_data();
    void resultParse();
    void resultParseUsesTheInstallationsMarkers();
    void resultFormat_data();
    void resultFormat();
    void resultBadInput_data();
    void resultBadInput();
    void curvesList();
    void curvesExport();
    void curvesBadInput_data();
    void curvesBadInput();
    void curvesPlot();
    void curvesPlotExtremes_data();
    void curvesPlotExtremes();
    void itemTextWithPlaceholders();
    void sample();
    // Tests vyctl's init command. It cannot be named init, because QtTest takes a slot of that
    // name as the per-test hook above.
    void init_();
    void initWritesSettings_data();
    void initWritesSettings();
    void initInterrupted_data();
    void initInterrupted();
    void initIntoExistingDirectory();
    void optionsOfTheOtherSide_data();
    void optionsOfTheOtherSide();

private:
    // Runs vyctl with --installation pointing at the given directory, or at m_inst's path when
    // none is given.
    Run vyctl(const QStringList &arguments, const QString &installation = QString());
    // The profile table of m_inst as a key to value map, read straight from the database rather
    // than through vyctl. This lets tests compare it before and after a command.
    QMap<QString, QVariant> rows() const { return m_inst->profileRows(); }
    // Inserts a curve row with version 1 for the patient and returns its id, or -1 when either the
    // insert or the id lookup fails.
    qint64 addCurve(qint64 patient, const QString &item, const QByteArray &bytes);

    // Recreated by init and released by cleanup, so no database state carries over from one test
    // or data row to the next.
    std::unique_ptr<TempInstallation> m_inst;
    std::unique_ptr<QTemporaryDir> m_elsewhere; // the process's working directory
};

void tst_VyctlResults::init()
{
    // A temporary installation that could not be built fails the test with its own error text.
    // createDatabases then puts the databases in place, so each test starts from an installation
    // with nothing stored, as profileListOfAFreshInstallation checks.
    m_inst = std::make_unique<TempInstallation>();
    QVERIFY2(m_inst->isValid(), qPrintable(m_inst->errorString()));
    QVERIFY(m_inst->createDatabases());
    // Kept apart from the installation, so the process's working directory never leads to it.
    // Output files such as CSV exports and PNG plots are written here, and relative --output paths
    // land here too.
    m_elsewhere = std::make_unique<QTemporaryDir>();
    QVERIFY(m_elsewhere->isValid());
}

void tst_VyctlResults::cleanup()
{
    m_inst.reset();
    m_elsewhere.reset();
}

// isNull rather than isEmpty: only the default argument falls back to m_inst. Any path that is
// passed, including one that does not exist, is handed to vyctl as it is, which
// missingInstallation and the init tests rely on.
Run tst_VyctlResults::vyctl(const QStringList &arguments, const QString &installation)
{
    // Run from somewhere else, so only --installation can lead vyctl to the installation.
    return runVyctl(QStringList{QStringLiteral("--installation"),
                                installation.isNull() ? m_inst->path() : installation}
                        + arguments,
                    m_elsewhere->path());
}

qint64 tst_VyctlResults::addCurve(qint64 patient, const QString &item, const QByteArray &bytes)
{
    // The three placeholders are bound in order: patient, item, then the blob as raw bytes. Curves
    // can therefore be stored that vyctl itself cannot read.
    if (!m_inst->exec(QStringLiteral("data.db"),
                      QStringLiteral("insert into curve (patientId, item, version, curve) "
                                     "values (?, ?, 1, ?)"),
                      {patient, item, bytes}))
        return -1;
    // max(id) is the row just inserted, because each test runs on its own data.db and adds one row
    // at a time. An empty result gives -1, like a failed insert.
    const auto ids =
        m_inst->select(QStringLiteral("data.db"), QStringLiteral("select max(id) from curve"));
    return ids.isEmpty() ? -1 : ids.first().first().toLongLong();
}

void tst_VyctlResults::missingInstallation_data()
{
    // "missing" points at a subdirectory that does not exist, "empty" leaves the directory bare,
    // "no data" holds only profile.db, and "empty syslog" holds the other three databases beside a
    // zero-length syslog.db.
    QTest::addColumn<QString>("layout"); // what the directory holds
    // A substring that standard error must contain; the full message may say more.
    QTest::addColumn<QString>("message");
    QTest::newRow("no such directory") << "missing"
                                       << "no such directory";
    QTest::newRow("empty directory") << "empty"
                                     << "profile database \"profile.db\" is not there";
    QTest::newRow("data.db missing") << "no data"
                                     << "lacks its database";
    QTest::newRow("syslog.db without tables") << "empty syslog"
                                              << "not usable";
}

void tst_VyctlResults::missingInstallation()
{
    QFETCH(QString, layout);
    QFETCH(QString, message);
    // A directory outside m_inst, filled according to the layout. "empty" matches none of the
    // branches below and so stays bare.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString path = dir.path();
    if (layout == QLatin1String("missing")) {
        path += QStringLiteral("/nowhere");
    } else if (layout == QLatin1String("no data")) {
        QVERIFY(QFile::copy(m_inst->filePath(QStringLiteral("profile.db")),
                            dir.filePath(QStringLiteral("profile.db"))));
    } else if (layout == QLatin1String("empty syslog")) {
        // Copies the three working databases from m_inst, so that syslog.db alone is at fault.
        for (const char *file : {"profile.db", "data.db", "qc.db"})
            QVERIFY(QFile::copy(m_inst->filePath(QLatin1String(file)),
                                dir.filePath(QLatin1String(file))));
        // Opening for writing creates the file with no bytes. It is closed when the block ends,
        // leaving a file that holds no tables.
        QFile syslog(dir.filePath(QStringLiteral("syslog.db")));
        QVERIFY(syslog.open(QIODevice::WriteOnly));
    }
    // Snapshot of the files, used afterwards to prove that no command created anything, not even
    // an empty database.
    const QStringList before = QDir(dir.path()).entryList(QDir::Files);

    // Three different commands must fail alike: exit code 6, the message on standard error, and
    // nothing on standard output.
    for (const QStringList &command :
         {QStringList{QStringLiteral("profile"), QStringLiteral("list")},
          QStringList{QStringLiteral("sample"), QStringLiteral("next")},
          QStringList{QStringLiteral("curves"), QStringLiteral("list")}}) {
        const Run run = vyctl(command, path);
        QCOMPARE(run.exitCode, 6);
        QVERIFY2(run.err.contains(message.toUtf8()), run.err.constData());
        QVERIFY(run.out.isEmpty());
    }
    // Nothing was created: the profile never started on a directory that lacked a database.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), before);

    // --json carries the failure too.
    const Run run =
        vyctl({QStringLiteral("--json"), QStringLiteral("profile"), QStringLiteral("list")}, path);
    QCOMPARE(run.exitCode, 6);
    // With --json, the error object carries the kind "installation", so scripts can tell this
    // failure from a usage error.
    QCOMPARE(run.json().value(QStringLiteral("error")).toObject().value(QStringLiteral("kind")),
             QJsonValue(QStringLiteral("installation")));
}

void tst_VyctlResults::profileCommands()
{
    // Three rows stored directly in an order different from their keys; list must print them
    // sorted by key.
    QVERIFY(m_inst->putProfileRows(
        {{QStringLiteral("hospital"), QStringLiteral("North")},
         {QStringLiteral("site.code"), QStringLiteral("N-1")},
         {QStringLiteral("color_of_upper_report"), QStringLiteral("#00ff00")}}));

    Run run = vyctl({QStringLiteral("profile"), QStringLiteral("list")});
    QCOMPARE(run.exitCode, 0);
    // trimmed drops the final newline, so exactly one entry per stored row remains.
    const QList<QByteArray> lines = run.out.trimmed().split('\n');
    QCOMPARE(lines.size(), 3);
    // Only the start and end of each line are checked, so the padding between key and value may
    // change freely.
    QVERIFY(lines.at(0).startsWith("color_of_upper_report") && lines.at(0).endsWith("#00ff00"));
    QVERIFY(lines.at(1).startsWith("hospital") && lines.at(1).endsWith("North"));
    QVERIFY(lines.at(2).startsWith("site.code") && lines.at(2).endsWith("N-1"));

    run = vyctl({QStringLiteral("profile"), QStringLiteral("get"), QStringLiteral("hospital")});
    QCOMPARE(run.exitCode, 0);
    // In text form, get prints the bare value and a newline, with no key.
    QCOMPARE(run.out, QByteArray("North\n"));
    // Typed and not stored: the library's own default, said to be one.
    run = vyctl({QStringLiteral("--json"), QStringLiteral("profile"), QStringLiteral("get"),
                 QStringLiteral("color_of_lower_mark")});
    QCOMPARE(run.exitCode, 0);
    // JSON get reports the value, whether it is stored, and the setting's type. Here the value is
    // the library default, because nothing is stored.
    QCOMPARE(run.json().value(QStringLiteral("value")).toString(), QStringLiteral("#ffaa00"));
    QCOMPARE(run.json().value(QStringLiteral("stored")).toBool(), false);
    QCOMPARE(run.json().value(QStringLiteral("type")).toString(), QStringLiteral("colour"));

    // Colours by name, integers in hex or decimal, booleans in words: stored in the forms the
    // typed getters convert back.
    run = vyctl({QStringLiteral("profile"), QStringLiteral("set"),
                 QStringLiteral("color_of_upper_report"), QStringLiteral("blue")});
    QCOMPARE(run.exitCode, 0);
    // set echoes the key and the value as stored, with the named colour normalised to #rrggbb.
    QCOMPARE(run.out, QByteArray("color_of_upper_report = #0000ff\n"));
    // 0x20 is stored as 32, which the rows() check below confirms.
    run = vyctl({QStringLiteral("profile"), QStringLiteral("set"), QStringLiteral("max_qc_file"),
                 QStringLiteral("0x20")});
    QCOMPARE(run.exitCode, 0);
    // The word yes is stored as 1.
    run = vyctl({QStringLiteral("profile"), QStringLiteral("set"),
                 QStringLiteral("is_touch_screen"), QStringLiteral("yes")});
    QCOMPARE(run.exitCode, 0);
    // site.code is not a typed setting, so its value is stored exactly as given.
    run = vyctl({QStringLiteral("profile"), QStringLiteral("set"), QStringLiteral("site.code"),
                 QStringLiteral("N-2")});
    QCOMPARE(run.exitCode, 0);
    QVariantMap stored = rows();
    QCOMPARE(QColor(stored.value(QStringLiteral("color_of_upper_report")).toString()),
             QColor(0, 0, 255));
    QCOMPARE(stored.value(QStringLiteral("max_qc_file")).toInt(), 32);
    QCOMPARE(stored.value(QStringLiteral("is_touch_screen")).toInt(), 1);
    QCOMPARE(stored.value(QStringLiteral("site.code")).toString(), QStringLiteral("N-2"));

    run = vyctl({QStringLiteral("--json"), QStringLiteral("profile"), QStringLiteral("get"),
                 QStringLiteral("is_touch_screen")});
    // The boolean stored as 1 reads back as JSON true, and stored is true.
    QCOMPARE(run.json().value(QStringLiteral("value")), QJsonValue(true));
    QCOMPARE(run.json().value(QStringLiteral("stored")), QJsonValue(true));

    run = vyctl({QStringLiteral("profile"), QStringLiteral("remove"), QStringLiteral("site.code")});
    QCOMPARE(run.exitCode, 0);
    QVERIFY(!rows().contains(QStringLiteral("site.code")));
    // Three rows were stored at first, and max_qc_file and is_touch_screen were added, making
    // five. Removing site.code leaves 4.
    QCOMPARE(rows().size(), 4);
}

void tst_VyctlResults::profileValuesShownAlike_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("stored"); // the row as it is in table profile
    QTest::addColumn<QString>("text");
    QTest::addColumn<QJsonValue>("json");
    QTest::addColumn<QString>("note"); // on standard error, empty for none
    // Each row pairs a profile row as stored with how get and list must show it, in text and in
    // JSON. note is a substring expected on standard error.
    QTest::newRow("boolean stored as 1")
        << "is_touch_screen" << QVariant(1) << "true" << QJsonValue(true) << "";
    QTest::newRow("boolean stored as 0")
        << "is_touch_screen" << QVariant(0) << "false" << QJsonValue(false) << "";
    // A number stored as text still reads as an integer: 32 in text and a JSON number.
    QTest::newRow("integer stored as text")
        << "max_qc_file" << QVariant("32") << "32" << QJsonValue(32) << "";
    // The getter reads what does not convert as 0, and that is said.
    QTest::newRow("integer stored as words")
        << "max_qc_file" << QVariant("many") << "0" << QJsonValue(0)
        << "\"many\" of max_qc_file is no integer";
    // A named colour shows as #rrggbb; the next row shows that upper-case hex comes out lower
    // case.
    QTest::newRow("colour stored by name")
        << "color_of_upper_report" << QVariant("red") << "#ff0000" << QJsonValue("#ff0000") << "";
    QTest::newRow("colour stored as #RRGGBB")
        << "color_of_waiting" << QVariant("#00B000") << "#00b000" << QJsonValue("#00b000") << "";
    QTest::newRow("text") << "hospital" << QVariant("North") << "North" << QJsonValue("North")
                          << "";
    // Untyped keys keep the stored type, so a stored integer is a JSON number and stored text is a
    // JSON string.
    QTest::newRow("untyped key, number")
        << "site.code" << QVariant(7) << "7" << QJsonValue(7) << "";
    QTest::newRow("untyped key, text")
        << "site.name" << QVariant("N-1") << "N-1" << QJsonValue("N-1") << "";
}

// list and get write a value alike, as text and in JSON: a typed setting as its getter reads
// it, any other key as stored.
void tst_VyctlResults::profileValuesShownAlike()
{
    QFETCH(QString, key);
    QFETCH(QVariant, stored);
    QFETCH(QString, text);
    QFETCH(QJsonValue, json);
    QFETCH(QString, note);
    // zz.other sorts after every key in the data rows, so the key under test is always the first
    // line of list.
    QVERIFY(m_inst->putProfileRows({{key, stored}, {QStringLiteral("zz.other"), 1}}));
    // With no note expected, standard error must lack the phrase "stored value"; otherwise it must
    // contain the row's note.
    const auto checkNote = [&note](const Run &run) {
        return note.isEmpty() ? !run.err.contains("stored value") : run.err.contains(note.toUtf8());
    };

    Run run = vyctl({QStringLiteral("profile"), QStringLiteral("get"), key});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(QString::fromUtf8(run.out), text + QLatin1Char('\n'));
    QVERIFY2(checkNote(run), run.err.constData());
    run = vyctl({QStringLiteral("--json"), QStringLiteral("profile"), QStringLiteral("get"), key});
    // QJsonValue equality also checks the type, so 32 must arrive as a number and not as the
    // string "32".
    QCOMPARE(run.json().value(QStringLiteral("value")), json);

    run = vyctl({QStringLiteral("profile"), QStringLiteral("list")});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(checkNote(run), run.err.constData());
    const QStringList lines = QString::fromUtf8(run.out).split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 3); // two rows and the end of the last one
    // Splitting on spaces and skipping empty parts ignores the column padding. None of the texts
    // holds a space, so exactly the key and the value remain.
    const QStringList cells = lines.constFirst().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QCOMPARE(cells, (QStringList{key, text}));
    run = vyctl({QStringLiteral("--json"), QStringLiteral("profile"), QStringLiteral("list")});
    // JSON list gives an object keyed by setting name, holding the same value as JSON get.
    QCOMPARE(run.json().value(QStringLiteral("profile")).toObject().value(key), json);
}

void tst_VyctlResults::profileKeys()
{
    // One stored row of each kind: text, a boolean as 1, a colour by name, and an untyped key.
    QVERIFY(m_inst->putProfileRows({{QStringLiteral("hospital"), QStringLiteral("North")},
                                    {QStringLiteral("is_touch_screen"), 1},
                                    {QStringLiteral("color_of_lower_mark"), QStringLiteral("blue")},
                                    {QStringLiteral("site.code"), QStringLiteral("N-1")}}));
    const QVariantMap before = rows();

    Run run = vyctl({QStringLiteral("--json"), QStringLiteral("profile"), QStringLiteral("keys")});
    QCOMPARE(run.exitCode, 0);
    const QJsonArray keys = run.json().value(QStringLiteral("keys")).toArray();
    // 30 typed settings. byName also counts 30, which proves that every name occurs once.
    QCOMPARE(keys.size(), 30);
    QMap<QString, QJsonObject> byName;
    for (const QJsonValue &key : keys)
        byName.insert(key.toObject().value(QStringLiteral("name")).toString(), key.toObject());
    QCOMPARE(byName.size(), 30);
    QVERIFY(!byName.contains(QStringLiteral("site.code"))); // stored, but no typed setting

    // name: type, default, stored, value (the stored one read as the getter reads it, else the
    // default), as the typed settings' table gives them.
    const struct
    {
        const char *name;
        const char *type;
        // A null QJsonValue stands for a setting with no default; color_of_waiting is such a
        // setting.
        QJsonValue defaultValue;
        bool stored;
        // The stored row as its getter reads it. For example, color_of_lower_mark stored as "blue"
        // reads as #0000ff.
        QJsonValue value;
    } expected[] = {
        {"statim_sample_prefix", "text", QStringLiteral("S"), false, QStringLiteral("S")},
        {"calibrator_prefix", "text", QStringLiteral(""), false, QStringLiteral("")},
        {"result_not_clotted", "text", QStringLiteral("不凝"), false, QStringLiteral("不凝")},
        {"hospital", "text", QStringLiteral(""), true, QStringLiteral("North")},
        {"color_of_waiting", "colour", QJsonValue(), false, QJsonValue()},
        {"color_of_null_result", "colour", QStringLiteral("#ff0000"), false,
         QStringLiteral("#ff0000")},
        {"color_of_lower_mark", "colour", QStringLiteral("#ffaa00"), true,
         QStringLiteral("#0000ff")},
        {"max_qc_file", "integer", 0, false, 0},
        {"is_touch_screen", "boolean", false, true, true},
    };
    // Only these nine settings are checked field by field. The text table below checks the
    // remaining ones for their not-stored state.
    for (const auto &e : expected) {
        const QJsonObject key = byName.value(QLatin1String(e.name));
        const QByteArray what = e.name;
        // QVERIFY2 reports the setting's name when any of its fields differs.
        QVERIFY2(key.value(QStringLiteral("type")) == QLatin1String(e.type), what);
        QVERIFY2(key.value(QStringLiteral("default")) == e.defaultValue, what);
        QVERIFY2(key.value(QStringLiteral("stored")) == e.stored, what);
        QVERIFY2(key.value(QStringLiteral("value")) == e.value, what);
    }

    // The same as a table, in the library's order, a line for each.
    run = vyctl({QStringLiteral("profile"), QStringLiteral("keys")});
    QCOMPARE(run.exitCode, 0);
    const QStringList lines = QString::fromUtf8(run.out).trimmed().split(QLatin1Char('\n'));
    // 31 lines: the heading and one line for each of the 30 settings.
    QCOMPARE(lines.size(), 31);
    const auto cells = [&lines](int line) {
        return lines.at(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    };
    QCOMPARE(cells(0), (QStringList{"name", "type", "default", "stored"}));
    // The first line is statim_sample_prefix, the first in the library's order. "(not stored)"
    // splits into two cells.
    QCOMPARE(cells(1), (QStringList{"statim_sample_prefix", "text", "S", "(not", "stored)"}));
    // For a stored setting, the value read takes the place of "(not stored)". An empty default
    // shows as "" and a missing default as none.
    for (int line = 1; line < lines.size(); ++line) {
        const QStringList row = cells(line);
        const QString name = row.constFirst();
        if (name == QLatin1String("hospital"))
            QCOMPARE(row, (QStringList{name, "text", "\"\"", "North"}));
        else if (name == QLatin1String("is_touch_screen"))
            QCOMPARE(row, (QStringList{name, "boolean", "false", "true"}));
        else if (name == QLatin1String("color_of_lower_mark"))
            QCOMPARE(row, (QStringList{name, "colour", "#ffaa00", "#0000ff"}));
        else if (name == QLatin1String("color_of_waiting"))
            QCOMPARE(row, (QStringList{name, "colour", "none", "(not", "stored)"}));
        else
            QVERIFY2(row.mid(row.size() - 2) == (QStringList{"(not", "stored)"}),
                     qPrintable(lines.at(line)));
    }
    QCOMPARE(rows(), before); // reading every setting stores nothing
}

// A fresh installation stores nothing; list says so rather than printing nothing at all.
void tst_VyctlResults::profileListOfAFreshInstallation()
{
    // A fresh installation exits 0 with nothing on standard output, and its hint on standard error
    // points at the keys command.
    Run run = vyctl({QStringLiteral("profile"), QStringLiteral("list")});
    QCOMPARE(run.exitCode, 0);
    QVERIFY(run.out.isEmpty());
    QVERIFY2(run.err.contains("nothing is stored") && run.err.contains("vyctl profile keys"),
             run.err.constData());
    run = vyctl({QStringLiteral("--json"), QStringLiteral("profile"), QStringLiteral("list")});
    QCOMPARE(run.exitCode, 0);
    // JSON gives an empty object rather than omitting the profile key.
    QCOMPARE(run.json().value(QStringLiteral("profile")), QJsonValue(QJsonObject()));
}

void tst_VyctlResults::profileBadInput_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    // Splits on single spaces, so each word becomes one argument. None of the rows needs a space
    // inside an argument.
    const auto args = [](const char *text) {
        return QString::fromUtf8(text).split(QLatin1Char(' '));
    };
    // Each row is a usage error that must end with exit code 2 and the message on standard error.
    QTest::newRow("get unknown key")
        << args("profile get no_such_key") << "unknown key \"no_such_key\"";
    QTest::newRow("set unknown key") << args("profile set no_such_key 1") << "unknown key";
    QTest::newRow("remove unknown key") << args("profile remove no_such_key") << "unknown key";
    // qc_method is a known typed key without a stored row, so remove refuses instead of silently
    // doing nothing.
    QTest::newRow("remove typed key not stored")
        << args("profile remove qc_method") << "not stored";
    // #12345 has five hex digits, so it is not read as a colour.
    QTest::newRow("colour") << args("profile set color_of_waiting #12345") << "is a colour";
    QTest::newRow("integer") << args("profile set qc_method 1.5") << "is an integer";
    QTest::newRow("boolean") << args("profile set is_touch_screen maybe") << "is a boolean";
    QTest::newRow("missing value")
        << args("profile set hospital") << "expected: profile set KEY VALUE";
    QTest::newRow("no verb") << args("profile") << "needs a sub-command";
    QTest::newRow("unknown verb") << args("profile show") << "unknown sub-command";
}

void tst_VyctlResults::profileBadInput()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    // A stored row makes the comparison meaningful: a refused set or remove must neither add nor
    // drop any row.
    QVERIFY(m_inst->putProfileRows({{QStringLiteral("hospital"), QStringLiteral("North")}}));
    const QVariantMap before = rows();
    const Run run = vyctl(arguments);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(message.toUtf8()), run.err.constData());
    QCOMPARE(rows(), before);
}

void tst_VyctlResults::profileWriteRefused()
{
    // A trigger makes SQLite itself refuse the row, as a locked or damaged database would.
    QVERIFY(m_inst->exec(QStringLiteral("profile.db"),
                         QStringLiteral("create trigger refuse before insert on profile begin "
                                        "select raise(abort, 'refused by the test'); end")));
    // No hospital row exists, so set has to insert one, which fires the trigger.
    const Run run = vyctl({QStringLiteral("profile"), QStringLiteral("set"),
                           QStringLiteral("hospital"), QStringLiteral("South")});
    // A refused write exits with 6, as an unusable installation does, and SQLite's own message
    // reaches standard error.
    QCOMPARE(run.exitCode, 6);
    QVERIFY2(run.err.contains("refused by the test"), run.err.constData());
    QVERIFY(run.out.isEmpty());
    // Nothing was stored in part: the profile table is still empty.
    QVERIFY(rows().isEmpty());
}

void tst_VyctlResults::resultParse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<double>("value");
    // The flags as the integer in the JSON output, compared exactly.
    QTest::addColumn<int>("flags");
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("plain");
    QTest::addColumn<QString>("colour"); // with color_of_upper_report #123456 stored

    // A plain number: ValidNumber, no flags, and no colour.
    QTest::newRow("12.5") << "12.5"
                          << "ValidNumber" << 12.5 << 0 << "12.5"
                          << "12.5"
                          << "";
    QTest::newRow("< 5") << "< 5"
                         << "LessThan" << 5.0 << 0x4 << "< 5"
                         << "< 5"
                         << "#ff0000";
    // display keeps the arrow that plain drops. The colour is the stored #123456 of
    // color_of_upper_report rather than its default.
    QTest::newRow("> 300 ↑") << "> 300 ↑"
                             << "GreaterThan" << 300.0 << 0x28 << "> 300 ↑"
                             << "> 300"
                             << "#123456";
    // Markers before and after the number are kept in display, with spaces added as "M! 12 ↓".
    // plain is the bare number.
    QTest::newRow("M!12↓") << "M!12↓"
                           << "ValidNumber" << 12.0 << 0x8012 << "M! 12 ↓"
                           << "12"
                           << "#ffaa00";
    QTest::newRow("<>5") << "<>5"
                         << "GreaterThan" << 5.0 << 0xC << "< 5"
                         << "< 5"
                         << "#123456";
    // The not-clotted text reads as NotClotted with the value 999.9.
    QTest::newRow("不凝") << "不凝"
                          << "NotClotted" << 999.9 << 0 << "不凝"
                          << "不凝"
                          << "#ff0000";
    // The text 999.9 on its own is an ordinary number; only the marker text reads as NotClotted.
    QTest::newRow("999.9") << "999.9"
                           << "ValidNumber" << 999.9 << 0 << "999.9"
                           << "999.9"
                           << "";
}

void tst_VyctlResults::resultParse()
{
    QFETCH(QString, text);
    QFETCH(QString, kind);
    QFETCH(double, value);
    QFETCH(int, flags);
    QFETCH(QString, display);
    QFETCH(QString, plain);
    QFETCH(QString, colour);
    // The stored upper colour replaces its default, so rows that use it expect #123456.
    QVERIFY(m_inst->putProfileRows(
        {{QStringLiteral("color_of_upper_report"), QStringLiteral("#123456")}}));

    const Run run =
        vyctl({QStringLiteral("--json"), QStringLiteral("result"), QStringLiteral("parse"), text});
    QCOMPARE(run.exitCode, 0);
    const QJsonObject json = run.json();
    QCOMPARE(json.value(QStringLiteral("kind")).toString(), kind);
    // The values compare exactly as doubles, because each parses to the same double as its literal
    // in the data table.
    QCOMPARE(json.value(QStringLiteral("value")).toDouble(), value);
    QCOMPARE(json.value(QStringLiteral("flags")).toInt(), flags);
    QCOMPARE(json.value(QStringLiteral("display")).toString(), display);
    QCOMPARE(json.value(QStringLiteral("plain")).toString(), plain);
    QCOMPARE(json.value(QStringLiteral("colour")).toString(), colour);

    // The text form tells the same.
    const Run textRun = vyctl({QStringLiteral("result"), QStringLiteral("parse"), text});
    QCOMPARE(textRun.exitCode, 0);
    // The text form aligns "kind:" with "display:" by padding it with spaces; only these two lines
    // are checked.
    QVERIFY(textRun.out.contains(QStringLiteral("kind:    %1").arg(kind).toUtf8()));
    QVERIFY(textRun.out.contains(QStringLiteral("display: %1\n").arg(display).toUtf8()));
}

void tst_VyctlResults::resultParseUsesTheInstallationsMarkers()
{
    // Replaces the upper-limit marker and the not-clotted text; parsing must use the
    // installation's values.
    QVERIFY(
        m_inst->putProfileRows({{QStringLiteral("upper_report_limit_flag"), QStringLiteral("GT")},
                                {QStringLiteral("result_not_clotted"), QStringLiteral("nc")}}));
    Run run = vyctl({QStringLiteral("--json"), QStringLiteral("result"), QStringLiteral("parse"),
                     QStringLiteral("GT 7")});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.json().value(QStringLiteral("kind")).toString(), QStringLiteral("GreaterThan"));
    QCOMPARE(run.json().value(QStringLiteral("display")).toString(), QStringLiteral("GT 7"));
    run = vyctl({QStringLiteral("--json"), QStringLiteral("result"), QStringLiteral("parse"),
                 QStringLiteral("nc")});
    QCOMPARE(run.json().value(QStringLiteral("kind")).toString(), QStringLiteral("NotClotted"));
    // The default marker no longer reads.
    run = vyctl({QStringLiteral("result"), QStringLiteral("parse"), QStringLiteral("> 7")});
    // "> 7" no longer parses, and exits 2 with a message that mentions the configured marker GT.
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains("GT"), run.err.constData());
}

void tst_VyctlResults::resultFormat_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("plain");
    const auto args = [](const char *text) {
        return QString::fromUtf8(text).split(QLatin1Char(' '));
    };
    // Flags by name joined with commas. The next row expects the same kind and texts from a number
    // instead.
    QTest::newRow("5 with names") << args("5 ManualInput,LowerReportLimit,LowerMarkLimit")
                                  << "LessThan"
                                  << "M< 5 ↓"
                                  << "< 5";
    QTest::newRow("5 with a number") << args("5 0x8014") << "LessThan"
                                     << "M< 5 ↓"
                                     << "< 5";
    // Flag names are matched whatever their case and may be joined with '|'.
    QTest::newRow("120 above") << args("120 upperreportlimit|UpperMarkLimit") << "GreaterThan"
                               << "> 120 ↑"
                               << "> 120";
    // --precision 1 rounds 12.345 to 12.3 in both display and plain.
    QTest::newRow("12.345 one decimal") << args("--precision 1 12.345") << "ValidNumber"
                                        << "12.3"
                                        << "12.3";
    // With no precision given, 1234567 comes out as 1.23457e+06, six significant digits.
    QTest::newRow("1234567") << args("1234567") << "ValidNumber"
                             << "1.23457e+06"
                             << "1.23457e+06";
    // 999.9 with DilutionResult formats as the not-clotted text, kind NotClotted.
    QTest::newRow("999.9 is not clotted") << args("999.9 DilutionResult") << "NotClotted"
                                          << "不凝"
                                          << "不凝";
    // A bare kind name instead of a number; the display is "---.-".
    QTest::newRow("InvalidMethod") << args("InvalidMethod") << "InvalidMethod"
                                   << "---.-"
                                   << "---.-";
    // Kind names are also matched whatever their case. NullResult shows as empty text.
    QTest::newRow("NullResult") << args("nullresult") << "NullResult"
                                << ""
                                << "";
}

void tst_VyctlResults::resultFormat()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, kind);
    QFETCH(QString, display);
    QFETCH(QString, plain);
    // --json and a leading "--precision N" pair go before the command words, so the pair is taken
    // off the row's arguments and placed in front of "result format".
    QStringList all = {QStringLiteral("--json")};
    if (arguments.first() == QLatin1String("--precision"))
        all << arguments.takeFirst() << arguments.takeFirst();
    const Run run =
        vyctl(all + QStringList{QStringLiteral("result"), QStringLiteral("format")} + arguments);
    QCOMPARE(run.exitCode, 0);
    const QJsonObject json = run.json();
    QCOMPARE(json.value(QStringLiteral("kind")).toString(), kind);
    QCOMPARE(json.value(QStringLiteral("display")).toString(), display);
    QCOMPARE(json.value(QStringLiteral("plain")).toString(), plain);
}

void tst_VyctlResults::resultBadInput_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    const auto args = [](const char *text) {
        return QString::fromUtf8(text).split(QLatin1Char(' '));
    };
    QTest::newRow("parse abc") << args("result parse abc") << "does not read as a result";
    QTest::newRow("parse M M5") << args("result parse M M5") << "does not read as a result";
    QTest::newRow("parse nothing") << args("result parse") << "expected: result parse TEXT";
    QTest::newRow("format unknown flag")
        << args("result format 5 Lower") << "unknown flag \"Lower\"";
    QTest::newRow("format bad value")
        << args("result format five") << "neither a number nor a kind";
    // A precision of 40 is refused, and the message names the option.
    QTest::newRow("format bad precision")
        << args("--precision 40 result format 5") << "--precision";
}

void tst_VyctlResults::resultBadInput()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    const Run run = vyctl(arguments);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(message.toUtf8()), run.err.constData());
    // A usage error writes nothing on standard output.
    QVERIFY(run.out.isEmpty());
}

void tst_VyctlResults::curvesList()
{
    // Patient 7 gets three curves: a raw one of 100 points, an od one of 3 + 1 = 4 points over two
    // segments, and a damaged one. Patient 8 gets one curve.
    const qint64 a = addCurve(7, QStringLiteral("PT"), blob(0, {{0.0, 0.1, workedExample()}}));
    const qint64 b =
        addCurve(7, QStringLiteral("APTT"), blob(1, {{0.0, 0.5, {1, 2, 3}}, {10.0, 1.0, {4}}}));
    const qint64 other = addCurve(8, QStringLiteral("PT"), blob(0, {{0.0, 1.0, {5}}}));
    // Announces 1000 values and holds two.
    QByteArray corrupt = blob(0, {{0.0, 1.0, {1, 2}}});
    // The 8 header bytes and the segment's two 8-byte doubles put its big-endian quint32 value
    // count at bytes 24 to 27. Writing 0x03 and 0xE8 into the low two bytes makes it 0x03E8 =
    // 1000, while only two values follow.
    corrupt[8 + 16 + 2] = char(0x03);
    corrupt[8 + 16 + 3] = char(0xE8);
    const qint64 bad = addCurve(7, QStringLiteral("TT"), corrupt);
    // addCurve returns -1 on failure, so positive ids prove that all four rows went in.
    QVERIFY(a > 0 && b > 0 && other > 0 && bad > 0);

    const Run run = vyctl({QStringLiteral("--json"), QStringLiteral("curves"),
                           QStringLiteral("list"), QStringLiteral("7")});
    QCOMPARE(run.exitCode, 0);
    const QJsonArray curves = run.json().value(QStringLiteral("curves")).toArray();
    // Only patient 7's three curves, in the order of their ids. The damaged one is still listed
    // with a reason naming the 1000 values announced, rather than ending the command.
    QCOMPARE(curves.size(), 3);
    QCOMPARE(curves.at(0).toObject().value(QStringLiteral("id")).toInt(), int(a));
    QCOMPARE(curves.at(0).toObject().value(QStringLiteral("item")).toString(),
             QStringLiteral("PT"));
    QCOMPARE(curves.at(0).toObject().value(QStringLiteral("points")).toInt(), 100);
    QCOMPARE(curves.at(0).toObject().value(QStringLiteral("type")).toString(),
             QStringLiteral("raw"));
    QCOMPARE(curves.at(1).toObject().value(QStringLiteral("points")).toInt(), 4);
    QCOMPARE(curves.at(1).toObject().value(QStringLiteral("type")).toString(),
             QStringLiteral("od"));
    QVERIFY(curves.at(2)
                .toObject()
                .value(QStringLiteral("corrupt"))
                .toString()
                .contains(QStringLiteral("1000 values")));
    // A count of damaged curves goes to standard error, while the exit code stays 0.
    QVERIFY(run.err.contains("1 of the curves listed are corrupt"));

    const Run text = vyctl({QStringLiteral("curves"), QStringLiteral("list")});
    QCOMPARE(text.exitCode, 0);
    // With no patient given, every curve of every patient is listed.
    QCOMPARE(text.out.trimmed().split('\n').size(), 5); // heading and four curves
    const Run none = vyctl({QStringLiteral("curves"), QStringLiteral("list"), QStringLiteral("9")});
    QCOMPARE(none.exitCode, 0);
    // A patient without curves is not an error: exit 0 and a message on standard output.
    QCOMPARE(none.out, QByteArray("no curves stored for patient 9\n"));
}

void tst_VyctlResults::curvesExport()
{
    const qint64 id = addCurve(7, QStringLiteral("PT"), blob(0, {{0.0, 0.1, workedExample()}}));
    const Run run =
        vyctl({QStringLiteral("curves"), QStringLiteral("export"), QString::number(id)});
    QCOMPARE(run.exitCode, 0);
    // split keeps the empty piece after the final newline, hence 102 pieces.
    const QList<QByteArray> lines = run.out.split('\n');
    QCOMPARE(lines.size(), 102); // heading, 100 points, the final empty piece
    // The columns are x, raw signal and optical density.
    QCOMPARE(lines.at(0), QByteArray("x,raw,od"));
    // The signal equals the baseline of 1000, so the density is 0.
    QCOMPARE(lines.at(1), QByteArray("0,1000,0"));
    // x comes out as a short decimal, 3.4 for index 34 at step 0.1.
    QCOMPARE(lines.at(1 + 34), QByteArray("3.4,1000,0"));
    QCOMPARE(lines.at(1 + 40), QByteArray("4,1000,0"));
    // A signal of 10 against the baseline of 1000 gives log10(100) = 2.
    QCOMPARE(lines.at(1 + 50), QByteArray("5,10,2"));
    // A signal of 0 would give an infinite density, and the density is capped at 5.
    QCOMPARE(lines.at(1 + 60), QByteArray("6,0,5"));
    // The last point, index 99, lies at x 99 * 0.1 = 9.9.
    QCOMPARE(lines.at(100), QByteArray("9.9,1000,0"));

    // To a file: the same bytes; a density curve has no raw column.
    const QString file = m_elsewhere->filePath(QStringLiteral("pt.csv"));
    Run toFile = vyctl({QStringLiteral("curves"), QStringLiteral("export"), QString::number(id),
                        QStringLiteral("--output"), file});
    QCOMPARE(toFile.exitCode, 0);
    QFile csv(file);
    QVERIFY(csv.open(QIODevice::ReadOnly));
    // With --output, the file holds exactly the bytes that standard output carried.
    QCOMPARE(csv.readAll(), run.out);

    const qint64 od = addCurve(7, QStringLiteral("TT"), blob(1, {{2.0, 0.5, {0.25, 0.5}}}));
    toFile = vyctl({QStringLiteral("curves"), QStringLiteral("export"), QString::number(od)});
    // A density curve leaves the raw column empty; x runs from start 2 by step 0.5.
    QCOMPARE(toFile.out, QByteArray("x,raw,od\n2,,0.25\n2.5,,0.5\n"));
}

void tst_VyctlResults::curvesBadInput_data()
{
    QTest::addColumn<QString>("blobHex"); // empty: refer to a curve that is not there
    QTest::addColumn<QString>("verb");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    // Header: raw signal, 1 segment; the segment announces 3 values and holds 1.
    const QString shortSegment = QStringLiteral("00000000"
                                                "00000001"
                                                "0000000000000000"
                                                "3ff0000000000000"
                                                "00000003"
                                                "3ff0000000000000");
    // Only four bytes, half of the 8-byte header.
    const QString fourBytes = QStringLiteral("00000000");
    // An unlisted point type 7 with zero segments.
    const QString foreignType = QStringLiteral("00000007"
                                               "00000000");
    // A damaged blob ends with exit code 5 and a missing curve with 2, for export and plot alike.
    QTest::newRow("export: segment cut short")
        << shortSegment << "export" << 5 << "announces 3 values";
    QTest::newRow("plot: segment cut short") << shortSegment << "plot" << 5 << "announces 3 values";
    QTest::newRow("export: four bytes")
        << fourBytes << "export" << 5 << "shorter than the 8-byte header";
    QTest::newRow("plot: foreign point type") << foreignType << "plot" << 5 << "point type 7";
    QTest::newRow("export: no such curve") << QString() << "export" << 2 << "no curve 99";
    QTest::newRow("plot: no such curve") << QString() << "plot" << 2 << "no curve 99";
}

void tst_VyctlResults::curvesBadInput()
{
    QFETCH(QString, blobHex);
    QFETCH(QString, verb);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    // 99 is never a curve id here: when no blob is given, nothing is inserted into the fresh
    // data.db.
    qint64 id = 99;
    if (!blobHex.isEmpty())
        id = addCurve(7, QStringLiteral("PT"), QByteArray::fromHex(blobHex.toLatin1()));
    // The extension follows the verb, so each command gets an output name it accepts.
    const QString file = m_elsewhere->filePath(QStringLiteral("out.")
                                               + (verb == QLatin1String("plot") ? "png" : "csv"));
    const Run run = vyctl(
        {QStringLiteral("curves"), verb, QString::number(id), QStringLiteral("--output"), file});
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains(message.toUtf8()), run.err.constData());
    // A failed command leaves no output file behind, not even an empty one.
    QVERIFY(!QFile::exists(file));
}

void tst_VyctlResults::curvesPlot()
{
    const QVector<double> raw = rampCurve();
    const qint64 id = addCurve(7, QStringLiteral("PT"), blob(0, {{0.0, 0.1, raw}}));
    const QString file = m_elsewhere->filePath(QStringLiteral("curve.png"));
    // --size sets the picture's size in pixels, and --json reports the plot's geometry.
    const Run run = vyctl({QStringLiteral("--json"), QStringLiteral("curves"),
                           QStringLiteral("plot"), QString::number(id), QStringLiteral("--output"),
                           file, QStringLiteral("--size"), QStringLiteral("900x600")});
    QCOMPARE(run.exitCode, 0);
    // The plot object gives the plot area in pixels, the axis ranges and the curve colours. The
    // test maps data to pixels from these values and assumes no layout of its own.
    const QJsonObject plot = run.json().value(QStringLiteral("plot")).toObject();
    QImage image(file);
    QCOMPARE(image.size(), QSize(900, 600));
    // Converted so that pixel reads give plain RGB whatever format the PNG loaded in.
    image = image.convertToFormat(QImage::Format_RGB32);

    const double left = plot.value(QStringLiteral("left")).toDouble();
    const double top = plot.value(QStringLiteral("top")).toDouble();
    const double width = plot.value(QStringLiteral("width")).toDouble();
    const double height = plot.value(QStringLiteral("height")).toDouble();
    const double xMin = plot.value(QStringLiteral("xMin")).toDouble();
    const double xMax = plot.value(QStringLiteral("xMax")).toDouble();
    const double rawMin = plot.value(QStringLiteral("rawMin")).toDouble();
    const double rawMax = plot.value(QStringLiteral("rawMax")).toDouble();
    const double odMin = plot.value(QStringLiteral("odMin")).toDouble();
    const double odMax = plot.value(QStringLiteral("odMax")).toDouble();
    const QColor rawColour(plot.value(QStringLiteral("rawColour")).toString());
    const QColor odColour(plot.value(QStringLiteral("odColour")).toString());
    // The axes take in the whole curve, and the plot area lies inside the picture.
    QVERIFY(xMin <= 0.0 && xMax >= 40.0);
    QVERIFY(rawMin <= 500.0 && rawMax >= 1000.0);
    // The density peaks at log10(1000 / 500) = log10 2, about 0.301, along the flat part at 500.
    QVERIFY(odMin <= 0.0 && odMax >= std::log10(2.0));
    // The plot area lies strictly inside the 900 by 600 picture.
    QVERIFY(left > 0 && top > 0 && left + width < 900 && top + height < 600);
    QVERIFY(rawColour.isValid() && odColour.isValid() && rawColour != odColour);

    // Linear map from [xMin, xMax] onto [left, left + width].
    const auto px = [&](double x) { return left + (x - xMin) / (xMax - xMin) * width; };
    // Image y grows downwards, so rawMin lands at the bottom, top + height, and rawMax at top; odY
    // works the same way.
    const auto rawY = [&](double y) {
        return top + height - (y - rawMin) / (rawMax - rawMin) * height;
    };
    const auto odY = [&](double y) {
        return top + height - (y - odMin) / (odMax - odMin) * height;
    };

    // Baseline: x 3.0 to 3.9, mean 1000; the density is 0 up to the middle of that window and
    // log10(1000 / signal) after it.
    for (int k = 0; k < raw.size(); k += 4) {
        const double x = k * 0.1;
        // The middle of the window 3.0 to 3.9 is x 3.45, k 34.5, so points below k 35 have density
        // 0. For example, k 200 has raw 750 and density log10(1000 / 750), about 0.125.
        const double od = k < 35 ? 0.0 : std::log10(1000.0 / raw.at(k));
        QVERIFY2(colourAround(image, QPointF(px(x), rawY(raw.at(k))), rawColour),
                 qPrintable(QStringLiteral("raw signal missing at x %1").arg(x)));
        QVERIFY2(colourAround(image, QPointF(px(x), odY(od)), odColour),
                 qPrintable(QStringLiteral("optical density missing at x %1").arg(x)));
    }
    // Along the flat parts, the raw colour is found nowhere in the column but on the curve.
    for (const double x : {8.0, 12.0, 30.0, 38.0}) {
        // x 8 and 12 lie on the flat part at 1000; x 30 and 38 lie on the part at 500.
        const int column = qRound(px(x));
        const double expected = rawY(x < 15 ? 1000.0 : 500.0);
        // Rows from two pixels inside the top of the plot area to two inside its bottom. Any pixel
        // of the raw colour there must be within 3 pixels of the curve.
        for (int y = int(top) + 2; y < int(top + height) - 2; ++y) {
            if (near(image.pixel(column, y), rawColour, 60))
                QVERIFY2(std::abs(y - expected) <= 3,
                         qPrintable(QStringLiteral("raw colour at (%1, %2), curve at %3")
                                        .arg(column)
                                        .arg(y)
                                        .arg(expected)));
        }
    }
    // The baseline window is shaded green between the curves, the space beside it is not.
    const QJsonArray window = plot.value(QStringLiteral("baseline")).toArray();
    // The baseline window is reported as its start and end x.
    QCOMPARE(window.size(), 2);
    QCOMPARE(window.at(0).toDouble(), 3.0);
    // The end is compared with a tolerance, since 3.9 is reached by floating-point arithmetic.
    QVERIFY(std::abs(window.at(1).toDouble() - 3.9) < 1e-9);
    // Halfway between the raw line at 1000 and the density line at 0, where the shading lies.
    const int midY = qRound((rawY(1000.0) + odY(0.0)) / 2);
    const QRgb inside = image.pixel(qRound(px(3.45)), midY);
    // Shaded means that green exceeds both red and blue by more than 10.
    QVERIFY2(qGreen(inside) > qRed(inside) + 10 && qGreen(inside) > qBlue(inside) + 10,
             qPrintable(QColor(inside).name()));
    // x 6.3 lies past the window's end at 3.9, so no green may dominate there.
    const QRgb beside = image.pixel(qRound(px(6.3)), midY);
    QVERIFY2(qGreen(beside) <= qRed(beside) + 10, qPrintable(QColor(beside).name()));
}

void tst_VyctlResults::curvesPlotExtremes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 1e20 is exactly a double, and doubles near it are 2^14 = 16384 apart. The two values are
    // therefore neighbours, and the raw range is a single step.
    QVector<double> close(60);
    for (int k = 0; k < close.size(); ++k)
        close[k] = k % 2 ? 1e20 + 16384 : 1e20;
    QTest::newRow("1e20 and 1e20 + 16384") << blob(0, {{0.0, 0.1, close}});
    // Maximum minus minimum is 2e308, beyond the largest double, so the span overflows to
    // infinity.
    QTest::newRow("values across +-1e308") << blob(0, {{0.0, 1.0, {-1e308, 1e308, -1e308, 1e308}}});
    // The fifth point's x, 4e308, overflows to infinity.
    QTest::newRow("x overflowing to infinity") << blob(0, {{0.0, 1e308, {1, 2, 3, 4, 5}}});
    // Only 0.5 and 1e300 are finite among the densities.
    QTest::newRow("density with infinities and NaN")
        << blob(1, {{0.0, 0.5, {inf, nan, -inf, 0.5, 1e300}}});
    // A single point gives zero-width ranges at a huge coordinate.
    QTest::newRow("one point far out") << blob(1, {{1e300, 1.0, {-1e300}}});
}

// A plot of data the axes cannot lay out in ordinary ticks still ends, with finite axes.
void tst_VyctlResults::curvesPlotExtremes()
{
    QFETCH(QByteArray, bytes);
    const qint64 id = addCurve(7, QStringLiteral("PT"), bytes);
    const QString file = m_elsewhere->filePath(QStringLiteral("extreme.png"));
    // Started directly rather than through vyctl, so that finish can wait at most 30 seconds; a
    // plot that never ends fails here instead of hanging.
    VyctlProcess process;
    process.start({QStringLiteral("--installation"), m_inst->path(), QStringLiteral("--json"),
                   QStringLiteral("curves"), QStringLiteral("plot"), QString::number(id),
                   QStringLiteral("--output"), file},
                  m_elsewhere->path());
    const Run run = process.finish(30000);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    // Without --size, the picture is 800 by 500.
    QCOMPARE(QImage(file).size(), QSize(800, 500));
    const QJsonObject plot = run.json().value(QStringLiteral("plot")).toObject();
    for (const char *axis : {"x", "raw", "od"}) {
        // A missing key defaults to NaN, so it fails the isfinite check.
        const double lo =
            plot.value(QLatin1String(axis) + QLatin1String("Min")).toDouble(std::nan(""));
        const double hi =
            plot.value(QLatin1String(axis) + QLatin1String("Max")).toDouble(std::nan(""));
        // Each axis must be finite, with its minimum strictly below its maximum.
        QVERIFY2(std::isfinite(lo) && std::isfinite(hi) && lo < hi, axis);
    }
}

void tst_VyctlResults::itemTextWithPlaceholders()
{
    // Item texts come from the database: placeholders in them are text like any other.
    const QString item = QStringLiteral("%1 PT %2");
    // The item text holds %1 and %2 literally.
    const qint64 id = addCurve(7, item, blob(0, {{0.0, 0.1, rampCurve()}}));
    Run run = vyctl({QStringLiteral("curves"), QStringLiteral("list")});
    QCOMPARE(run.exitCode, 0);
    const QList<QByteArray> lines = run.out.split('\n');
    QVERIFY2(lines.size() >= 2, run.out.constData());
    // The first arg fills %1 with the id, the second fills the remaining %2 with the item, and arg
    // does not rescan inserted text. The result is "<id> 7 %1 PT %2 1 raw 401": id, patient, item,
    // version, type and points. simplified collapses the padding.
    QCOMPARE(lines.at(1).simplified(),
             QStringLiteral("%1 7 %2 1 raw 401").arg(id).arg(item).toUtf8());

    // The output file name holds a literal %1 too.
    const QString file = m_elsewhere->filePath(QStringLiteral("%1.png"));
    run = vyctl({QStringLiteral("curves"), QStringLiteral("plot"), QString::number(id),
                 QStringLiteral("--output"), file});
    QCOMPARE(run.exitCode, 0);
    // The caption is built by concatenation, not arg, so the placeholders appear exactly as
    // written.
    const QByteArray caption =
        (QStringLiteral("wrote ") + file + QStringLiteral(" (800x500): curve ")
         + QString::number(id) + QStringLiteral(": patient 7, ") + item
         + QStringLiteral(", version 1, 401 points"))
            .toUtf8();
    QVERIFY2(run.out.startsWith(caption), run.out.constData());
}

void tst_VyctlResults::sample()
{
    // Three patients on one day, with sampleNo stored as the texts "3", "12" and "7".
    for (const char *number : {"3", "12", "7"})
        QVERIFY(m_inst->exec(QStringLiteral("data.db"),
                             QStringLiteral("insert into patient (sampleNo, date) values (?, ?)"),
                             {QLatin1String(number), QStringLiteral("2024-03-05")}));
    // A patient on the day before, with a higher number that must not count.
    QVERIFY(m_inst->exec(QStringLiteral("data.db"),
                         QStringLiteral("insert into patient (sampleNo, date) values (?, ?)"),
                         {QStringLiteral("40"), QStringLiteral("2024-03-04")}));
    Run run =
        vyctl({QStringLiteral("sample"), QStringLiteral("next"), QStringLiteral("2024-03-05")});
    QCOMPARE(run.exitCode, 0);
    // The next number is the highest that day plus one, compared as numbers: 12 + 1 = 13. Compared
    // as text, "7" would be the highest, and counting rows would give 4.
    QCOMPARE(run.out, QByteArray("13\n"));
    run = vyctl({QStringLiteral("sample"), QStringLiteral("next"), QStringLiteral("2024-03-06")});
    // A day with no patients starts at 1.
    QCOMPARE(run.out, QByteArray("1\n"));
    run = vyctl({QStringLiteral("sample"), QStringLiteral("next"), QStringLiteral("05.03.2024")});
    // Dates must be given as YYYY-MM-DD; any other form is a usage error.
    QCOMPARE(run.exitCode, 2);
    QVERIFY(run.err.contains("YYYY-MM-DD"));

    QVERIFY(m_inst->putProfileRows({{QStringLiteral("qc_sample_prefix"), QStringLiteral("Q-")}}));
    run = vyctl({QStringLiteral("--json"), QStringLiteral("sample"), QStringLiteral("prefixes")});
    QCOMPARE(run.exitCode, 0);
    // The statim prefix is its default S, and the qc prefix comes from the stored row.
    QCOMPARE(run.json().value(QStringLiteral("statim")).toString(), QStringLiteral("S"));
    QCOMPARE(run.json().value(QStringLiteral("qc")).toString(), QStringLiteral("Q-"));
}

void tst_VyctlResults::init_()
{
    // fresh does not exist yet; init creates it.
    const QString fresh = m_elsewhere->filePath(QStringLiteral("fresh"));
    Run run = vyctl({QStringLiteral("init")}, fresh);
    QCOMPARE(run.exitCode, 0);
    QStringList files = QDir(fresh).entryList(QDir::Files);
    files.sort();
    // Exactly the four databases and settings.ini.
    QCOMPARE(files,
             (QStringList{QStringLiteral("data.db"), QStringLiteral("profile.db"),
                          QStringLiteral("qc.db"), QStringLiteral("settings.ini"),
                          QStringLiteral("syslog.db")}));
    // With no date given, sample next still works on the new installation and starts at 1.
    run = vyctl({QStringLiteral("sample"), QStringLiteral("next")}, fresh);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QByteArray("1\n"));

    // An installation is never overwritten.
    QVERIFY(m_inst->putProfileRows({{QStringLiteral("hospital"), QStringLiteral("North")}}));
    // m_inst is already an installation. init refuses with exit 2 and leaves its profile at the
    // one row.
    run = vyctl({QStringLiteral("init"), QStringLiteral("demo")});
    QCOMPARE(run.exitCode, 2);
    QVERIFY(run.err.contains("already"));
    QCOMPARE(rows().size(), 1);

    const QString demo = m_elsewhere->filePath(QStringLiteral("demo"));
    // The demo variant fills the new installation with curves and a profile.
    run = vyctl({QStringLiteral("init"), QStringLiteral("demo")}, demo);
    QCOMPARE(run.exitCode, 0);
    run = vyctl({QStringLiteral("--json"), QStringLiteral("curves"), QStringLiteral("list")}, demo);
    QCOMPARE(run.exitCode, 0);
    const QJsonArray curves = run.json().value(QStringLiteral("curves")).toArray();
    QVERIFY(curves.size() >= 10);
    for (const QJsonValue &curve : curves)
        QVERIFY(curve.toObject().value(QStringLiteral("points")).toInt() > 100);
    run =
        vyctl({QStringLiteral("profile"), QStringLiteral("get"), QStringLiteral("hospital")}, demo);
    QCOMPARE(run.out, QByteArray("Demo Hospital\n"));
}

void tst_VyctlResults::initWritesSettings_data()
{
    QTest::addColumn<QStringList>("words"); // after init
    QTest::addColumn<QString>("language");
    // No words: the library's own language, zh_CN.
    QTest::newRow("init: the library's own language") << QStringList() << "zh_CN";
    // demo alone implies English.
    QTest::newRow("init demo: English") << QStringList{QStringLiteral("demo")} << "en";
    QTest::newRow("init en") << QStringList{QStringLiteral("en")} << "en";
    // zh stands for zh_CN, and demo and the language may come in either order.
    QTest::newRow("init demo zh") << QStringList{QStringLiteral("demo"), QStringLiteral("zh")}
                                  << "zh_CN";
    QTest::newRow("init zh_CN demo")
        << QStringList{QStringLiteral("zh_CN"), QStringLiteral("demo")} << "zh_CN";
    // The --language option does what a language word does.
    QTest::newRow("init --language en")
        << QStringList{QStringLiteral("--language"), QStringLiteral("en")} << "en";
    QTest::newRow("init demo --language zh")
        << QStringList{QStringLiteral("demo"), QStringLiteral("--language"), QStringLiteral("zh")}
        << "zh_CN";
}

// settings.ini as the library reads it: the db group naming the four databases, the language in
// settings/language, and the library's translation beside the databases, where its translators
// look first, for a language other than its own.
void tst_VyctlResults::initWritesSettings()
{
    QFETCH(QStringList, words);
    QFETCH(QString, language);
    const QString site = m_elsewhere->filePath(QStringLiteral("site"));
    const Run run =
        vyctl(QStringList{QStringLiteral("--json"), QStringLiteral("init")} + words, site);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    // JSON reports the language chosen.
    QCOMPARE(run.json().value(QStringLiteral("language")).toString(), language);

    // Read back with QSettings as an INI file, the way the library reads it.
    const QSettings ini(QDir(site).filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    QCOMPARE(ini.status(), QSettings::NoError);
    QCOMPARE(ini.value(QStringLiteral("settings/language")).toString(), language);
    QCOMPARE(ini.value(QStringLiteral("db/profile")).toString(), QStringLiteral("profile.db"));
    QCOMPARE(ini.value(QStringLiteral("db/data")).toString(), QStringLiteral("data.db"));
    QCOMPARE(ini.value(QStringLiteral("db/qc")).toString(), QStringLiteral("qc.db"));
    QCOMPARE(ini.value(QStringLiteral("db/syslog")).toString(), QStringLiteral("syslog.db"));
    QStringList expected{QStringLiteral("data.db"), QStringLiteral("profile.db"),
                         QStringLiteral("qc.db"), QStringLiteral("settings.ini"),
                         QStringLiteral("syslog.db")};
    // For English only, vy_en.qm is copied into the installation, byte for byte the file beside
    // the test binary.
    if (language == QLatin1String("en")) {
        expected << QStringLiteral("vy_en.qm");
        QFile copy(QDir(site).filePath(QStringLiteral("vy_en.qm")));
        QFile built(QCoreApplication::applicationDirPath() + QStringLiteral("/vy_en.qm"));
        QVERIFY(copy.open(QIODevice::ReadOnly) && built.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), built.readAll());
    }
    // The full listing, hidden entries included and sorted by name, proves that nothing else is
    // written.
    QCOMPARE(
        QDir(site).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
        expected);
    // The installation opens with its settings.
    const Run next = vyctl({QStringLiteral("sample"), QStringLiteral("next")}, site);
    QVERIFY2(next.exitCode == 0, next.err.constData());
}

namespace {

// Every file and directory under dir, relative to it, sorted.
QStringList tree(const QString &dir)
{
    // Recursive, including hidden and system entries, and directories as well as files.
    QStringList entries;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << QDir(dir).relativeFilePath(it.next());
    entries.sort();
    return entries;
}

// The size of the named file wherever it lies under dir; -1 when there is none.
qint64 sizeUnder(const QString &dir, const QString &name)
{
    // Takes the first file of that name in any subdirectory, so a file being built outside the
    // target directory also counts.
    QDirIterator it(dir, {name}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    // -1 when there is no such file, so a wait for size 0 ends as soon as the file exists.
    return it.hasNext() ? QFileInfo(it.next()).size() : -1;
}

} // namespace

void tst_VyctlResults::initInterrupted_data()
{
    QTest::addColumn<QString>("moment"); // what has to be on disk before the signal
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("emptyTarget"); // the target directory exists and is empty

    // "start" signals at once. A database name waits for that file to appear, and data.db waits
    // until it reaches 40 KiB.
    QTest::newRow("at start, SIGINT") << "start" << int(SIGINT) << false;
    QTest::newRow("first database, SIGINT") << "profile.db" << int(SIGINT) << false;
    QTest::newRow("fourth database, SIGTERM") << "syslog.db" << int(SIGTERM) << false;
    QTest::newRow("demo data half written, SIGINT") << "data.db" << int(SIGINT) << false;
    // The same, with the target made as an empty directory beforehand.
    QTest::newRow("first database, into an empty directory, SIGINT")
        << "profile.db" << int(SIGINT) << true;
}

// An interrupted init leaves nothing, or the whole installation; never a part of one.
void tst_VyctlResults::initInterrupted()
{
    QFETCH(QString, moment);
    QFETCH(int, signal);
    QFETCH(bool, emptyTarget);

    QTemporaryDir parent;
    QVERIFY(parent.isValid());
    // The target lies under a private parent, so tree sees everything init writes around it.
    const QString target = parent.filePath(QStringLiteral("site"));
    if (emptyTarget)
        QVERIFY(QDir().mkdir(target));
    // Either empty, or just "site" when the target was made empty.
    const QStringList before = tree(parent.path());

    VyctlProcess process;
    process.start(
        {QStringLiteral("--installation"), target, QStringLiteral("init"), QStringLiteral("demo")},
        m_elsewhere->path());
    // The signal is sent only once the process runs.
    QVERIFY(process.waitForStarted());
    // Wait for the moment without sleeping: the files appear within a fraction of a second.
    const qint64 grown = moment == QLatin1String("data.db") ? 40 * 1024 : 0;
    QDeadlineTimer deadline(20000);
    // The wait ends when the moment comes, when the process exits, or after 20 seconds. "start"
    // skips the wait.
    while (moment != QLatin1String("start") && process.state() == QProcess::Running
           && sizeUnder(parent.path(), moment) < grown && !deadline.hasExpired())
        QThread::usleep(300);
    process.interrupt(signal);
    // Up to 60 seconds for vyctl to end after the signal.
    const Run run = process.finish(60000);

    const QStringList after = tree(parent.path());
    const QStringList databases{QStringLiteral("site/data.db"), QStringLiteral("site/profile.db"),
                                QStringLiteral("site/qc.db"), QStringLiteral("site/syslog.db")};
    // An identical tree means full rollback, and an empty target directory stays in place.
    if (after == before) {
        // Nothing: ended by the signal itself before vyctl could handle it, or interrupted.
        QVERIFY2(run.exitCode == 7 || (run.exitCode == -2 && run.signal == signal),
                 run.err.constData());
        // init succeeds again, so nothing left behind stands in its way.
        const Run again = vyctl({QStringLiteral("init"), QStringLiteral("demo")}, target);
        QVERIFY2(again.exitCode == 0, again.err.constData());
    } else {
        // The whole installation: the signal came after it was in place.
        QStringList whole = QStringList{QStringLiteral("site")} + databases;
        // A demo init also writes the English translation, as the demo row of initWritesSettings
        // shows.
        whole << QStringLiteral("site/settings.ini") << QStringLiteral("site/vy_en.qm");
        whole.sort();
        QCOMPARE(after, whole);
        QVERIFY2(run.exitCode == 0, run.err.constData());
    }
    // Either way, the target ends as a working demo installation.
    const Run list =
        vyctl({QStringLiteral("--json"), QStringLiteral("curves"), QStringLiteral("list")}, target);
    QCOMPARE(list.exitCode, 0);
    QVERIFY(list.json().value(QStringLiteral("curves")).toArray().size() >= 10);
}

void tst_VyctlResults::initIntoExistingDirectory()
{
    // An empty directory takes the installation.
    const QString empty = m_elsewhere->filePath(QStringLiteral("empty"));
    // Owner read, write and execute, group read and execute, nothing for others.
    QVERIFY(QDir().mkdir(empty));
    QVERIFY(QFile::setPermissions(empty,
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                      | QFile::ReadGroup | QFile::ExeGroup));
    Run run = vyctl({QStringLiteral("init")}, empty);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    // Five files: the four databases and settings.ini.
    QCOMPARE(QDir(empty).entryList(QDir::Files).size(), 5); // the databases and settings.ini
    // Owner, group and others: the user's bits depend on who runs the test.
    QCOMPARE(QFileInfo(empty).permissions() & 0x7077,
             QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                 | QFile::ExeGroup);
    // Nothing beside "empty" appears in the working directory, so init left no other entries
    // there.
    QCOMPARE(
        QDir(m_elsewhere->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList{QStringLiteral("empty")});

    // One holding anything else is left alone.
    const QString used = m_elsewhere->filePath(QStringLiteral("used"));
    QVERIFY(QDir().mkdir(used));
    QFile notes(QDir(used).filePath(QStringLiteral("notes.txt")));
    QVERIFY(notes.open(QIODevice::WriteOnly));
    notes.close();
    // A directory that holds anything is refused with exit 2, and only notes.txt remains in it.
    run = vyctl({QStringLiteral("init")}, used);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains("not empty"), run.err.constData());
    QCOMPARE(QDir(used).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("notes.txt")});
}

void tst_VyctlResults::optionsOfTheOtherSide_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    const auto args = [](const char *text) {
        return QString::fromUtf8(text).split(QLatin1Char(' '));
    };
    // An option that does not belong to the command is a usage error with exit 2.
    QTest::newRow("--path with profile")
        << args("--path 1/5 profile list") << "--path applies to device commands only";
    QTest::newRow("--output with profile")
        << args("--output x.csv profile list") << "--output applies";
    // plot has no default output file, so --output is required.
    QTest::newRow("plot without --output") << args("curves plot 1") << "needs --output";
    // 800 is not of the 900x600 form, so the size is refused.
    QTest::newRow("--size malformed")
        << args("--size 800 curves plot 1 --output x.png") << "--size";
    QTest::newRow("init with a word")
        << args("init everything") << "\"everything\" is neither demo nor a language";
    // The message lists the accepted languages.
    QTest::newRow("init with an unknown language") << args("init demo fr") << "zh_CN, en";
    QTest::newRow("init with two languages") << args("init en zh") << "one language";
    QTest::newRow("init demo demo") << args("init demo demo") << "demo once";
    QTest::newRow("--language unknown") << args("--language fr init") << "zh_CN, en";
    QTest::newRow("--language and a word") << args("--language en init zh") << "one language";
}

void tst_VyctlResults::optionsOfTheOtherSide()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    const Run run = vyctl(arguments);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(message.toUtf8()), run.err.constData());
    // Refused arguments write no picture. x.png is relative, so it would land in the working
    // directory.
    QVERIFY(!QFile::exists(m_elsewhere->filePath(QStringLiteral("x.png"))));
}

// Builds main with a QCoreApplication. The moc include supplies the meta-object code for the
// Q_OBJECT class declared in this .cpp.
QTEST_GUILESS_MAIN(tst_VyctlResults)
#include "tst_vyctl_results.moc"
