#include <QtTest>

#include "curvewidget.h"
#include "demoinstallation.h"
#include "desktopprogram.h"
#include "desktopwindow.h"
#include "resultsmodel.h"
#include "settingsmodel.h"
#include "tempinstallation.h"

#include <profile.h>

#include <QAbstractItemModelTester>
#include <QDataStream>
#include <QProcess>
#include <QTableView>
#include <QTreeView>

#include <cmath>
#include <memory>

// The desktop example's window, from the desktop kit, over an installation whose rows are
// written here. Checked by its pixels: the colours come from the profile rows stored below.
// The example's program itself runs as a child process: this executable started with
// --as-desktop-program is that program.

namespace {

const char asDesktopProgram[] = "--as-desktop-program";

struct ProgramRun
{
    bool finished = false; // within the bound; the program was killed otherwise
    int exitCode = -1;
    QString out;
    QString err;
};

// The example's program under the offscreen platform, in `directory`, killed after half a
// minute (or `boundMs`): it starts in a fraction of a second, so a run that long waits for
// something.
ProgramRun runProgram(const QStringList &arguments, const QString &directory, int boundMs = 30000)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess program;
    program.setProcessEnvironment(environment);
    program.setWorkingDirectory(directory);
    program.start(QCoreApplication::applicationFilePath(),
                  QStringList{QLatin1String(asDesktopProgram)} + arguments);
    ProgramRun run;
    run.finished = program.waitForFinished(boundMs);
    if (!run.finished) {
        program.kill();
        program.waitForFinished();
    }
    run.out = QString::fromUtf8(program.readAllStandardOutput());
    run.err = QString::fromUtf8(program.readAllStandardError());
    if (run.finished && program.exitStatus() == QProcess::NormalExit)
        run.exitCode = program.exitCode();
    return run;
}

const QColor upperReport(0x00, 0xb0, 0x00); // stored as color_of_upper_report
const QColor orange(255, 170, 0); // the library's default for the mark limits

// Flat at 1000 until x 15, a straight fall to 500 at x 25, then flat to x 40.
QVector<double> rampCurve()
{
    QVector<double> values(401);
    for (int k = 0; k < values.size(); ++k)
        values[k] = k < 150 ? 1000.0 : k < 250 ? 1000.0 - (k - 150) * 5.0 : 500.0;
    return values;
}

QByteArray rawBlob(double start, double step, const QVector<double> &values)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << qint32(0) << quint32(1) << start << step << quint32(values.size());
    for (double v : values)
        out << v;
    return bytes;
}

bool near(QRgb pixel, const QColor &colour, int tolerance = 60)
{
    return std::abs(qRed(pixel) - colour.red()) + std::abs(qGreen(pixel) - colour.green())
        + std::abs(qBlue(pixel) - colour.blue())
        <= tolerance;
}

int count(const QImage &image, const QRect &rect, const QColor &colour)
{
    int n = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            if (image.valid(x, y) && near(image.pixel(x, y), colour))
                ++n;
        }
    }
    return n;
}

} // namespace

class tst_DesktopWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void resultsAreWrittenAndColouredByTheProfile();
    void selectedCurveIsDrawn();
    void resultWithoutCurve();
    void settingsTreeHoldsTheThirty();
    void settingEditsGoThroughTheSetters();
    void refusedEditKeepsTheStoredValue();
    void programWithoutInstallation_data();
    void programWithoutInstallation();
    void programShowsTheDemo();
    void programShowsTheModulesOfTheSimulator();

private:
    QImage shot() const { return m_window->grab().toImage().convertToFormat(QImage::Format_RGB32); }
    QRect cellRect(int row, int column) const;

    // One installation for the whole program: the profile is process-wide.
    std::unique_ptr<TempInstallation> m_inst;
    std::unique_ptr<DesktopWindow> m_window;
};

void tst_DesktopWindow::initTestCase()
{
    m_inst = std::make_unique<TempInstallation>();
    QVERIFY2(m_inst->isValid(), qPrintable(m_inst->errorString()));
    QString error;
    QVERIFY2(DemoInstallation::createDatabases(m_inst->path(), &error), qPrintable(error));
    QVERIFY(
        m_inst->putProfileRows({{QStringLiteral("color_of_upper_report"), upperReport.name()},
                                {QStringLiteral("hospital"), QStringLiteral("Test Hospital")}}));
    const QString data = QStringLiteral("data.db");
    QVERIFY(m_inst->exec(data,
                         QStringLiteral("insert into patient (id, sampleNo, date, name) "
                                        "values (5, '11', '2024-01-01', 'Test Patient')")));
    const QString insert = QStringLiteral("insert into result (patientId, item, version, kind, "
                                          "value, flags, od) values (5, ?, 1, ?, ?, ?, 0.2)");
    QVERIFY(m_inst->exec(data, insert, {QStringLiteral("PT"), 9, 14.0, 0}));
    QVERIFY(m_inst->exec(data, insert, {QStringLiteral("APTT"), 11, 150.0, 0x8}));
    QVERIFY(m_inst->exec(data, insert, {QStringLiteral("TT"), 9, 22.0, 0x20}));
    QVERIFY(m_inst->exec(data,
                         QStringLiteral("insert into curve (patientId, item, version, curve) "
                                        "values (5, 'PT', 1, ?)"),
                         {rawBlob(0.0, 0.1, rampCurve())}));

    m_window = std::make_unique<DesktopWindow>();
    new QAbstractItemModelTester(m_window->resultsModel(),
                                 QAbstractItemModelTester::FailureReportingMode::QtTest,
                                 m_window.get());
    // The settings model gets no tester: its value cells report the children of their name
    // cells, as the property model does by design, which the tester takes for a broken tree.
    m_window->resize(1200, 800);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    QCOMPARE(m_window->resultsModel()->rowCount(), 3);
}

void tst_DesktopWindow::cleanupTestCase()
{
    m_window.reset();
    m_inst.reset();
}

QRect tst_DesktopWindow::cellRect(int row, int column) const
{
    QTableView *view = m_window->resultsView();
    const QRect rect = view->visualRect(view->model()->index(row, column));
    return QRect(view->viewport()->mapTo(m_window.get(), rect.topLeft()), rect.size())
        .adjusted(1, 1, -1, -1);
}

void tst_DesktopWindow::resultsAreWrittenAndColouredByTheProfile()
{
    const ResultsModel *model = m_window->resultsModel();
    const auto text = [model](int row) {
        return model->data(model->index(row, ResultsModel::ResultColumn)).toString();
    };
    QCOMPARE(text(0), QStringLiteral("14.0"));
    QCOMPARE(text(1), QStringLiteral("> 150.0"));
    QCOMPARE(text(2), QStringLiteral("22.0 ↑"));

    m_window->selectResult(0); // the flagged rows stay unselected, so their own colours show
    const QImage image = shot();
    const QRect plain = cellRect(0, ResultsModel::ResultColumn);
    const QRect above = cellRect(1, ResultsModel::ResultColumn);
    const QRect marked = cellRect(2, ResultsModel::ResultColumn);
    QVERIFY(!above.isEmpty());
    QVERIFY2(count(image, above, upperReport) >= 5, "the configured colour is missing");
    QCOMPARE(count(image, above, orange), 0);
    QVERIFY2(count(image, marked, orange) >= 5, "the mark colour is missing");
    QCOMPARE(count(image, marked, upperReport), 0);
    QCOMPARE(count(image, cellRect(0, ResultsModel::ItemColumn), upperReport), 0);
    QCOMPARE(count(image, plain, orange), 0);
}

void tst_DesktopWindow::selectedCurveIsDrawn()
{
    m_window->selectResult(0);
    CurveWidget *widget = m_window->curveWidget();
    QCOMPARE(widget->curve().size(), 401);
    const QImage image = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const CurvePlot::Layout l = widget->plotLayout();
    QVERIFY(l.hasRaw && l.hasOd && l.hasBaseline);
    QVERIFY(l.xMin <= 0.0 && l.xMax >= 40.0 && l.rawMin <= 500.0 && l.rawMax >= 1000.0);

    const QVector<double> raw = rampCurve();
    const auto found = [&image](QPointF p, const QColor &colour) {
        for (int dy = -2; dy <= 2; ++dy) {
            for (int dx = -2; dx <= 2; ++dx) {
                const QPoint q(qRound(p.x()) + dx, qRound(p.y()) + dy);
                if (image.valid(q) && near(image.pixel(q), colour))
                    return true;
            }
        }
        return false;
    };
    for (int k = 0; k < raw.size(); k += 5) {
        const double x = k * 0.1;
        // Baseline window x 3.0 to 3.9 (mean 1000), so the density is 0 up to its middle.
        const double od = k < 35 ? 0.0 : std::log10(1000.0 / raw.at(k));
        QVERIFY2(found(l.rawPoint(x, raw.at(k)), CurvePlot::rawColor),
                 qPrintable(QStringLiteral("raw signal missing at x %1").arg(x)));
        QVERIFY2(found(l.odPoint(x, od), CurvePlot::odColor),
                 qPrintable(QStringLiteral("optical density missing at x %1").arg(x)));
    }
}

void tst_DesktopWindow::resultWithoutCurve()
{
    m_window->selectResult(1);
    CurveWidget *widget = m_window->curveWidget();
    QVERIFY(widget->curve().isEmpty());
    const QImage image = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(count(image, widget->plotLayout().area.toRect(), CurvePlot::rawColor), 0);
    QCOMPARE(count(image, widget->plotLayout().area.toRect(), CurvePlot::odColor), 0);
}

void tst_DesktopWindow::settingsTreeHoldsTheThirty()
{
    SettingsModel *model = m_window->settingsModel();
    int settings = 0;
    for (int group = 0; group < model->rowCount(); ++group)
        settings += model->rowCount(model->index(group, 0));
    QCOMPARE(settings, 30);
    // Stored, and the library's defaults where nothing is stored.
    QCOMPARE(model->item(QStringLiteral("color_of_upper_report"))->value().toString(),
             upperReport.name());
    QCOMPARE(model->item(QStringLiteral("hospital"))->value().toString(),
             QStringLiteral("Test Hospital"));
    QCOMPARE(model->item(QStringLiteral("statim_sample_prefix"))->value().toString(),
             QStringLiteral("S"));
    QCOMPARE(model->item(QStringLiteral("max_qc_file"))->value(), QVariant(0));
    QCOMPARE(model->item(QStringLiteral("is_touch_screen"))->value(), QVariant(false));
    QCOMPARE(qvariant_cast<QColor>(
                 model->item(QStringLiteral("color_of_upper_mark"))->data(Qt::DecorationRole)),
             orange);
}

void tst_DesktopWindow::settingEditsGoThroughTheSetters()
{
    SettingsModel *model = m_window->settingsModel();
    const auto edit = [model](const char *key, const QVariant &value) {
        return model->setData(model->item(QLatin1String(key))->valueIndex(), value, Qt::EditRole);
    };
    const QColor blue(0x20, 0x40, 0xff);
    QVERIFY(edit("color_of_upper_report", blue.name()));
    QVERIFY(edit("upper_report_limit_flag", QStringLiteral("GT")));
    QVERIFY(edit("max_qc_file", 12));
    QVERIFY(edit("is_touch_screen", true));

    const QVariantMap rows = m_inst->profileRows();
    QCOMPARE(QColor(rows.value(QStringLiteral("color_of_upper_report")).toString()), blue);
    QCOMPARE(rows.value(QStringLiteral("upper_report_limit_flag")).toString(),
             QStringLiteral("GT"));
    QCOMPARE(rows.value(QStringLiteral("max_qc_file")).toInt(), 12);
    QCOMPARE(rows.value(QStringLiteral("is_touch_screen")).toInt(), 1);

    // The results follow at once: new marker, new colour.
    const ResultsModel *results = m_window->resultsModel();
    QCOMPARE(results->data(results->index(1, ResultsModel::ResultColumn)).toString(),
             QStringLiteral("GT 150.0"));
    m_window->selectResult(0);
    const QImage image = shot();
    const QRect above = cellRect(1, ResultsModel::ResultColumn);
    QVERIFY2(count(image, above, blue) >= 5, "the new colour is missing");
    QCOMPARE(count(image, above, upperReport), 0);

    QVERIFY(edit("upper_report_limit_flag", QStringLiteral(">")));
    QVERIFY(edit("color_of_upper_report", upperReport.name()));
}

void tst_DesktopWindow::refusedEditKeepsTheStoredValue()
{
    SettingsModel *model = m_window->settingsModel();
    SettingItem *item = model->item(QStringLiteral("color_of_waiting"));
    QVERIFY(model->setData(item->valueIndex(), QStringLiteral("#102030")));
    QVERIFY(model->setData(item->valueIndex(), QStringLiteral("not a colour")));
    QCOMPARE(item->value().toString(), QStringLiteral("#102030"));
    QCOMPARE(m_inst->profileRows().value(QStringLiteral("color_of_waiting")).toString(),
             QStringLiteral("#102030"));
    SettingItem *number = model->item(QStringLiteral("qc_method"));
    QVERIFY(model->setData(number->valueIndex(), QStringLiteral("two")));
    QCOMPARE(number->value(), QVariant(0));
    QVERIFY(!m_inst->profileRows().contains(QStringLiteral("qc_method")));
}

void tst_DesktopWindow::programWithoutInstallation_data()
{
    QTest::addColumn<QString>("layout"); // what the directory holds
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    const QStringList here{QStringLiteral("--installation"), QStringLiteral(".")};
    QTest::newRow("empty current directory") << "empty" << QStringList() << "no installation in";
    QTest::newRow("--installation of an empty directory")
        << "empty" << here << "no installation in";
    QTest::newRow("profile.db alone") << "profile.db" << here << "lacks its database";
    // Past the check: the profile's start-up finds a database without tables and tells so in
    // a message box.
    QTest::newRow("profile.db without tables")
        << "empty profile.db" << QStringList() << QStringLiteral("错误的配置文件");
}

// Started where there is no usable installation, under the offscreen platform where nobody sees
// a window, the program says so on standard error and ends: no message box waits for a click.
void tst_DesktopWindow::programWithoutInstallation()
{
    QFETCH(QString, layout);
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (layout != QLatin1String("empty")) {
        QString error;
        QVERIFY2(DemoInstallation::createDatabases(dir.path(), &error), qPrintable(error));
        QFile profile(dir.filePath(QStringLiteral("profile.db")));
        if (layout == QLatin1String("profile.db")) {
            for (const char *file : {"data.db", "qc.db", "syslog.db"})
                QVERIFY(QFile::remove(dir.filePath(QLatin1String(file))));
        } else {
            QVERIFY(profile.resize(0));
        }
    }
    const auto entries = [&dir] {
        return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    };
    const QStringList before = entries();

    const ProgramRun run = runProgram(arguments, dir.path());
    QVERIFY2(run.finished,
             qPrintable(QStringLiteral("still running after 30 s; it said: ") + run.err));
    QVERIFY2(run.exitCode > 0, qPrintable(run.err));
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    QCOMPARE(entries(), before); // nothing created, no database left empty
}

void tst_DesktopWindow::programShowsTheDemo()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("window.png"));
    const ProgramRun run =
        runProgram({QStringLiteral("--demo"), QStringLiteral("--screenshot"), file}, dir.path());
    QVERIFY2(run.finished,
             qPrintable(QStringLiteral("still running after 30 s; it said: ") + run.err));
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    const QImage image(file);
    QVERIFY(!image.isNull());
    QVERIFY(image.width() > 400 && image.height() > 300);
}

// With no device given, the modules page runs the simulator program found beside the program
// (vysim of the same build) on its default tree, finds its modules and reads the one asked for;
// the picture is taken once it has.
void tst_DesktopWindow::programShowsTheModulesOfTheSimulator()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("modules.png"));
    const ProgramRun run = runProgram(
        {QStringLiteral("--demo"), QStringLiteral("--page"), QStringLiteral("modules"),
         QStringLiteral("--module"), QStringLiteral("1/5/7"), QStringLiteral("--screenshot"), file},
        dir.path(), 90000);
    QVERIFY2(run.finished,
             qPrintable(QStringLiteral("still running after 90 s; it said: ") + run.out + run.err));
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
    // The simulator's default tree, less the clot detector that is not fitted, and the optical
    // channel board's product name and first holding registers (four channels enabled, an
    // integration time of 20 ms).
    const QStringList said = run.out.split(QLatin1Char('\n'));
    QVERIFY2(said.contains(QStringLiteral("desktop: modules: 1, 1/3, 1/4, 1/5, 1/5/7, 1/5/8, 1/6")),
             qPrintable(run.out));
    QVERIFY2(said.contains(QStringLiteral(
                 "desktop: module 1/5/7: optical channel board, positions 1-4, Ready")),
             qPrintable(run.out));
    QVERIFY2(run.out.contains(QStringLiteral("desktop: holding: 0 0x0001 (1), 1 0x0001 (1), 2 "
                                             "0x0001 (1), 3 0x0001 (1), 4 0x0014 (20),")),
             qPrintable(run.out));
    const QImage image(file);
    QVERIFY(!image.isNull());
    QVERIFY(image.width() > 400 && image.height() > 300);
}

int main(int argc, char **argv)
{
    if (argc > 1 && qstrcmp(argv[1], asDesktopProgram) == 0) {
        argv[1] = argv[0];
        return DesktopProgram::run(argc - 1, argv + 1);
    }
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    tst_DesktopWindow test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_desktopwindow.moc"
