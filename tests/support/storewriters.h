#ifndef STOREWRITERS_H
#define STOREWRITERS_H

#include <analysisresult.h>

#include <QDate>
#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QVector>

// Several processes writing into one results store at once, as the desktops of a laboratory
// do: each runs the program storewriter (built beside the tests and benchmarks) in an
// installation directory, opens the profile there, waits until all are ready, and then makes
// its rounds, each reserving a sample number of the day and saving one clotting curve. Every
// failure a writer meets (a call returning no number, a warning while saving) is reported back,
// never dropped.
//
//     StoreWriters writers;
//     writers.directory = installation.path();
//     writers.count = 4;
//     writers.rounds = 50;
//     const StoreWriters::Result result = writers.run();   // bounded by writers.timeoutMs
//     QVERIFY2(result.problem.isEmpty(), qPrintable(result.problem));
//     result.numbers(), result.curves(), result.failures()
struct StoreWriters
{
    enum Work { Numbers = 1, Curves = 2, Both = Numbers | Curves };

    QString program; // default: storewriter beside the running executable
    QString directory; // the installation
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    int count = 2;
    int rounds = 10;
    int points = 600; // values of each curve
    Work work = Both;
    QDate day = QDate::currentDate();
    int timeoutMs = 240000; // from the start of the first writer to the end of the last

    struct Writer
    {
        QList<int> numbers; // reserved, in order
        QList<qint64> curves; // patient ids of the curves saved
        QStringList failures; // "number: ..." or "curve: ..."
        QString problem; // did not start, start-up problems, crashed, timed out, exit code
    };
    struct Result
    {
        QVector<Writer> writers;
        QString problem; // the writers' problems, joined; empty when all ran to the end
        qint64 msecs = 0; // from "go" to the end of the last writer
        QList<int> numbers() const;
        QList<qint64> curves() const;
        QStringList failures() const;
    };

    Result run() const;

    // The curve a writer saves for a patient id: one segment, repeatable from the id alone.
    static ClotCurve curve(qint64 patientId, int points);
    // The patient id of a writer's round, unique over all writers.
    static qint64 patientId(int writer, int round) { return qint64(writer) * 1000000 + round; }
    static QString item(int writer) { return QStringLiteral("W%1").arg(writer); }
};

#endif // STOREWRITERS_H
