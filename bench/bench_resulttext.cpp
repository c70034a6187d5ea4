// Result text figures with the default display settings: parses and toString() calls per
// second, beside the floor that any implementation pays per call, namely reading its settings
// from the profile (with their translated defaults) and one number conversion. The goal is a
// parse within three times that floor.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegExp>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTextStream>

#include "analysisresult.h"
#include "profile.h"
#include "tempinstallation.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>

namespace {

// Keeps the optimiser from dropping work whose result is otherwise unused.
volatile qint64 sink;

constexpr int rounds = 7;
// A smoke run (VYCORE_BENCH_SMOKE set) only shows that the program works.
const int iterations = qEnvironmentVariableIsSet("VYCORE_BENCH_SMOKE") ? 500 : 50000;

// Nanoseconds per call of one batch.
template<typename F>
double batchNs(F &&work)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < iterations; ++i)
        work();
    return double(timer.nsecsElapsed()) / iterations;
}

// Best batch of each piece of work, the pieces taking turns so that a busy moment of the
// machine does not fall on one of them alone.
QVector<double> bestNs(const QVector<std::function<void()>> &work)
{
    QVector<double> best(work.size(), std::numeric_limits<double>::max());
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < work.size(); ++i)
            best[i] = std::min(best[i], batchNs(work[i]));
    }
    return best;
}

// The eight settings a parse reads, as any implementation has to read them.
qint64 readParseSettings()
{
    Profile &p = Profile::instance();
    return p.manual_input_flag(Profile::tr("M")).size()
        + p.dilution_result_flag(Profile::tr("!")).size()
        + p.lower_report_limit_flag(Profile::tr("<")).size()
        + p.upper_report_limit_flag(Profile::tr(">")).size()
        + p.replication_diff_flag(QString()).size()
        + p.result_not_clotted(Profile::tr("不凝")).size()
        + p.lower_mark_limit_flag(Profile::tr("↓")).size()
        + p.upper_mark_limit_flag(Profile::tr("↑")).size();
}

// A parse compiled afresh on every call, as the pattern is written out, for comparison.
qint64 freshParse(const QString &text)
{
    Profile &p = Profile::instance();
    const QStringList prefixes{
        p.manual_input_flag(Profile::tr("M")), p.dilution_result_flag(Profile::tr("!")),
        p.lower_report_limit_flag(Profile::tr("<")), p.upper_report_limit_flag(Profile::tr(">")),
        p.replication_diff_flag(QString())};
    const QString notClotted = p.result_not_clotted(Profile::tr("不凝"));
    const QStringList suffixes{p.lower_mark_limit_flag(Profile::tr("↓")),
                               p.upper_mark_limit_flag(Profile::tr("↑"))};
    auto join = [](const QStringList &texts) {
        QStringList escaped;
        for (const QString &t : texts) {
            if (!t.isEmpty())
                escaped.append(QRegExp::escape(t));
        }
        return escaped.join(QLatin1Char('|'));
    };
    const QString prefix = join(prefixes);
    const QString suffix = join(suffixes);
    QString values = QStringLiteral("[+-]?(?:\\d+\\.?\\d*|\\.\\d+)(?:[eE][+-]?\\d+)?");
    if (!notClotted.isEmpty())
        values += QLatin1Char('|') + QRegExp::escape(notClotted);
    QRegExp rx(QLatin1String("^\\s*((?:") + prefix + QLatin1String(")*)\\s*(") + values
               + QLatin1String(")\\s*((?:") + suffix + QLatin1String(")*)\\s*$"));
    if (rx.indexIn(text) < 0)
        return 0;
    qint64 found = 0;
    for (const auto &[alternation, run] :
         {std::make_pair(prefix, rx.cap(1)), std::make_pair(suffix, rx.cap(3))}) {
        if (alternation.isEmpty() || run.isEmpty())
            continue;
        QRegExp scan(alternation);
        for (int pos = scan.indexIn(run); pos >= 0 && scan.matchedLength() > 0;
             pos = scan.indexIn(run, pos + scan.matchedLength()))
            ++found;
    }
    return found + qint64(rx.cap(2).toDouble());
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);

    // The installation is the current directory while it lives.
    TempInstallation installation;
    if (!installation.isValid() || !installation.createDatabases()) {
        out << "cannot set up a temporary installation\n";
        return 1;
    }
    Profile::instance();

    const QString number = QStringLiteral("12.5");
    const QString texts[] = {QStringLiteral("12.5"), QStringLiteral("M< 5 ↓"),
                             QStringLiteral("> 300 ↑"), QStringLiteral("不凝"),
                             QStringLiteral("abc")};
    AnalysisResult parsed;
    QVector<std::function<void()>> parseWork{
        [&] { sink = readParseSettings() + qint64(number.toDouble()); }};
    for (const QString &text : texts) {
        parseWork.append([&parsed, &text] {
            parsed.setValue(text);
            sink = parsed.flags();
        });
    }
    const QString fresh = QStringLiteral("M< 5 ↓");
    parseWork.append([&] { sink = freshParse(fresh); });
    const QVector<double> parseNs = bestNs(parseWork);
    const double floorNs = parseNs.first();

    out << QStringLiteral("floor per parse (8 settings read + toDouble): %1 ns, %2 calls/s\n")
               .arg(floorNs, 0, 'f', 0)
               .arg(1e9 / floorNs, 0, 'f', 0);
    double worst = 0.0;
    for (int i = 0; i < int(std::size(texts)); ++i) {
        const double ns = parseNs.at(i + 1);
        worst = std::max(worst, ns / floorNs);
        out << QStringLiteral("parse %1 %2 ns, %3 parses/s, %4 x floor\n")
                   .arg(QLatin1Char('"') + texts[i] + QLatin1Char('"'), -10)
                   .arg(ns, 5, 'f', 0)
                   .arg(1e9 / ns, 8, 'f', 0)
                   .arg(ns / floorNs, 0, 'f', 2);
    }
    out << QStringLiteral("pattern compiled afresh per call, \"%1\": %2 ns, %3 x floor\n")
               .arg(fresh)
               .arg(parseNs.last(), 0, 'f', 0)
               .arg(parseNs.last() / floorNs, 0, 'f', 2);
    out << QStringLiteral("worst parse: %1 x floor (goal: 3.00 or less)\n").arg(worst, 0, 'f', 2);

    AnalysisResult limited(AnalysisResult::LessThan, 5.0);
    limited.setFlags(vy::ManualInput | vy::LowerReportLimit | vy::LowerMarkLimit);
    const struct
    {
        const char *name;
        AnalysisResult result;
    } formatted[] = {{"12.345", AnalysisResult(12.345)},
                     {"M< 5 ↓", limited},
                     {"not clotted", AnalysisResult(AnalysisResult::NotClotted, 999.9)}};
    QVector<std::function<void()>> formatWork{
        [] { sink = QString::number(12.345, 'g', 6).size(); }};
    for (const auto &f : formatted) {
        formatWork.append(
            [&f] { sink = f.result.toString(AnalysisResult::DisplayFormat, 'g', 6).size(); });
        formatWork.append(
            [&f] { sink = f.result.toString(AnalysisResult::PlainFormat, 'g', 6).size(); });
    }
    const QVector<double> formatNs = bestNs(formatWork);
    out << QStringLiteral("QString::number alone: %1 ns\n").arg(formatNs.first(), 0, 'f', 0);
    for (int i = 0; i < int(std::size(formatted)); ++i) {
        const double display = formatNs.at(1 + 2 * i);
        const double plain = formatNs.at(2 + 2 * i);
        out << QStringLiteral("toString %1 display %2 ns (%3/s), plain %4 ns (%5/s)\n")
                   .arg(QString::fromUtf8(formatted[i].name), -12)
                   .arg(display, 4, 'f', 0)
                   .arg(1e9 / display, 8, 'f', 0)
                   .arg(plain, 4, 'f', 0)
                   .arg(1e9 / plain, 8, 'f', 0);
    }
    return 0;
}
