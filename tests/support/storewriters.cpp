/*
 * Runs several storewriter processes against one installation and gathers what each printed. run()
 * starts them all and waits until each has printed "ready", so profile opening is not timed. It
 * then sends "go" to all and times them until every one has ended or the shared deadline passes.
 * Finally it parses each writer's standard output into numbers, curves, failures and a problem
 * text. The Result accessors join these lists in writer order.
 */
#include "storewriters.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>

#include <cmath>
#include <memory>
#include <vector>

namespace {

// Reads what is there without waiting: a writer's pipe must not fill while another is awaited.
void drain(QProcess &process, QByteArray *out, QByteArray *err)
{
    *out += process.readAllStandardOutput();
    *err += process.readAllStandardError();
}

} // namespace

ClotCurve StoreWriters::curve(qint64 patientId, int points)
{
    QVector<double> values(points);
    for (int k = 0; k < points; ++k)
        values[k] = 1000.0 + double(patientId % 997) + 50.0 * std::sin(k * 0.01 + patientId);
    ClotCurve result;
    result.append(0.0, 0.1, values);
    return result;
}

QList<int> StoreWriters::Result::numbers() const
{
    QList<int> all;
    for (const Writer &writer : writers)
        all += writer.numbers;
    return all;
}

QList<qint64> StoreWriters::Result::curves() const
{
    QList<qint64> all;
    for (const Writer &writer : writers)
        all += writer.curves;
    return all;
}

QStringList StoreWriters::Result::failures() const
{
    QStringList all;
    for (const Writer &writer : writers)
        all += writer.failures;
    return all;
}

StoreWriters::Result StoreWriters::run() const
{
    // Without an explicit program, the writer is looked for next to the running test binary.
    const QString executable = program.isEmpty()
        ? QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("storewriter"))
        : program;
    // One deadline covers start-up, the run and all waits, so slow start-ups leave less time for
    // the rounds.
    const QDeadlineTimer deadline(timeoutMs);
    Result result;
    result.writers.resize(count);
    std::vector<std::unique_ptr<QProcess>> processes;
    std::vector<QByteArray> out(count), err(count);
    for (int i = 0; i < count; ++i) {
        auto process = std::make_unique<QProcess>();
        process->setWorkingDirectory(directory);
        process->setProcessEnvironment(environment);
        QStringList arguments{QStringLiteral("--writer"), QString::number(i + 1),
                              QStringLiteral("--rounds"), QString::number(rounds),
                              QStringLiteral("--points"), QString::number(points),
                              QStringLiteral("--day"),    day.toString(Qt::ISODate)};
        if (work & Numbers)
            arguments << QStringLiteral("--numbers");
        if (work & Curves)
            arguments << QStringLiteral("--curves");
        process->start(executable, arguments);
        processes.push_back(std::move(process));
    }

    // Every writer opens its profile first; the clock starts when all are ready.
    const auto running = [&processes](int i) {
        return processes[i]->state() != QProcess::NotRunning;
    };
    for (int i = 0; i < count; ++i) {
        QProcess &process = *processes[i];
        // Drains while waiting, so a writer that prints start-up problems and exits leaves its
        // lines in out[i] to be parsed.
        while (!out[i].contains("ready\n") && !deadline.hasExpired()) {
            if (!process.waitForStarted(int(qMax<qint64>(1, deadline.remainingTime())))) {
                result.writers[i].problem =
                    QStringLiteral("did not start: %1").arg(process.errorString());
                break;
            }
            // A writer that has ended with nothing left to read will never print "ready", so the
            // wait gives up on it.
            if (!running(i) && process.bytesAvailable() == 0)
                break;
            process.waitForReadyRead(50);
            drain(process, &out[i], &err[i]);
        }
    }
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i) {
        if (running(i))
            processes[i]->write("go\n");
    }
    for (;;) {
        bool any = false;
        for (int i = 0; i < count; ++i) {
            if (!running(i))
                continue;
            any = true;
            // A short wait per writer, with a drain after each, keeps every pipe from filling
            // while the others are polled.
            processes[i]->waitForFinished(20);
            drain(*processes[i], &out[i], &err[i]);
        }
        if (!any || deadline.hasExpired())
            break;
    }
    // msecs covers only the time from "go" until the loop ends; it includes any wait up to the
    // deadline.
    result.msecs = clock.elapsed();

    for (int i = 0; i < count; ++i) {
        QProcess &process = *processes[i];
        Writer &writer = result.writers[i];
        if (running(i)) {
            process.kill();
            process.waitForFinished(5000);
            if (writer.problem.isEmpty())
                writer.problem = QStringLiteral("still running after %1 ms; killed").arg(timeoutMs);
        }
        drain(process, &out[i], &err[i]);
        bool done = false;
        for (const QByteArray &raw : out[i].split('\n')) {
            const QString line = QString::fromUtf8(raw);
            // Takes the text after the first space: "number 17" gives "17", and "failed curve: 5
            // x" gives "curve: 5 x".
            const QString rest = line.section(QLatin1Char(' '), 1);
            if (line.startsWith(QLatin1String("number ")))
                writer.numbers << rest.toInt();
            else if (line.startsWith(QLatin1String("curve ")))
                writer.curves << rest.toLongLong();
            else if (line.startsWith(QLatin1String("failed ")))
                writer.failures << rest;
            else if (line.startsWith(QLatin1String("startup ")))
                writer.problem += QStringLiteral("start-up: %1; ").arg(rest);
            else if (line.startsWith(QLatin1String("done")))
                done = true;
        }
        // A crash is reported first. Otherwise a non-zero exit code or a missing "done" is the
        // problem, and an earlier problem such as a kill is kept.
        if (writer.problem.isEmpty() && process.exitStatus() != QProcess::NormalExit)
            writer.problem = QStringLiteral("crashed");
        else if (writer.problem.isEmpty() && (process.exitCode() != 0 || !done))
            writer.problem = QStringLiteral("exit code %1 without the end of its rounds")
                                 .arg(process.exitCode());
        if (!writer.problem.isEmpty())
            result.problem += QStringLiteral("writer %1: %2 (stderr: %3)\n")
                                  .arg(QString::number(i + 1), writer.problem,
                                       QString::fromLocal8Bit(err[i]).trimmed());
    }
    return result;
}
