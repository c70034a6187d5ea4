// Figures for the result and curve values: the cost of sharing a result, of converting a curve
// to optical density, and the blob's write and read speed beside the least any reader must do
// (copy the bytes and swap their order).
#include "analysisresult.h"

#include <QAtomicInt>
#include <QDataStream>
#include <QElapsedTimer>
#include <QIODevice>
#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Keeps the optimiser from dropping work whose result is otherwise unused.
volatile qint64 sink;

constexpr int repetitions = 5;
// A smoke run (--smoke or VYCORE_BENCH_SMOKE set) divides every iteration count: a second-long run
// that only shows the program works.
int smokeDivisor = 1;

// Best time of a few repetitions, in nanoseconds per iteration.
template<typename F>
double bestNs(int iterations, F &&work)
{
    // Integer division, floored at one run: with the smoke divisor of 1000, blob's 10 iterations
    // become 0 and then 1, and sharing's 2,000,000 become 2,000.
    iterations = std::max(1, iterations / smokeDivisor);
    // Starting at the largest double means the first repetition always sets the result. Each later
    // repetition keeps the smaller per-iteration time, so one slow repetition cannot raise the
    // figure.
    double best = std::numeric_limits<double>::max();
    for (int r = 0; r < repetitions; ++r) {
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < iterations; ++i)
            work();
        best = std::min(best, double(timer.nsecsElapsed()) / iterations);
    }
    return best;
}

double megabytesPerSecond(qint64 bytes, double ns)
{
    // Bytes per nanosecond times 1e9, divided by 1e6 for megabytes: for example, 80,000 bytes in
    // 40,000 ns gives 2,000 MB/s.
    return double(bytes) * 1e3 / ns;
}

ClotCurve rawCurve(int points, int segments)
{
    ClotCurve curve;
    // Integer division drops the remainder, so a points count that segments does not divide yields
    // fewer points than asked.
    const int perSegment = points / segments;
    for (int s = 0; s < segments; ++s) {
        QVector<double> values(perSegment);
        for (int j = 0; j < perSegment; ++j)
            values[j] = 1000.0 - 0.05 * j + (j % 7);
        // Segment s starts at s * 1000.0 with step 0.1. Its values fall slowly, with the j % 7
        // ripple, so they are not constant.
        curve.append(s * 1000.0, 0.1, values);
    }
    return curve;
}

// What a straightforward stream reader does, for comparison.
ClotCurve streamRead(const QByteArray &blob)
{
    ClotCurve curve;
    QDataStream in(blob);
    qint32 type;
    quint32 segments;
    in >> type >> segments;
    curve.setType(ClotCurve::PointType(type));
    // Stops early once the stream is no longer Ok, so a short or damaged blob yields only the
    // segments read so far.
    for (quint32 s = 0; s < segments && in.status() == QDataStream::Ok; ++s) {
        ClotCurve::Segment segment;
        quint32 count;
        in >> segment.start >> segment.step >> count;
        // The count read from the blob sizes the vector before any value is read.
        segment.values.resize(int(count));
        for (double &v : segment.values)
            in >> v;
        curve.append(segment);
    }
    return curve;
}

QByteArray streamWrite(const ClotCurve &curve)
{
    QByteArray blob;
    QDataStream out(&blob, QIODevice::WriteOnly);
    const QVector<ClotCurve::Segment> segments = curve.segments();
    out << qint32(curve.type()) << quint32(segments.size());
    for (const ClotCurve::Segment &s : segments) {
        out << s.start << s.step << quint32(s.values.size());
        for (double v : s.values)
            out << v;
    }
    return blob;
}

void sharing()
{
    const int iterations = 2'000'000;
    AnalysisResult result(12.5);
    result.setCurve(rawCurve(1000, 1));
    // The result holds a 1000-point curve, so this times copying and destroying a non-default
    // result.
    const double copy = bestNs(iterations, [&] {
        const AnalysisResult c(result);
        sink = c.id();
    });
    const AnalysisResult null;
    const double copyNull = bestNs(iterations, [&] {
        const AnalysisResult c(null);
        sink = c.id();
    });
    QAtomicInt counter(1);
    // One atomic increment and decrement, printed beside the copies for comparison.
    const double atomic = bestNs(iterations, [&] {
        counter.ref();
        sink = counter.deref();
    });
    AnalysisResult target;
    const double assign = bestNs(iterations, [&] {
        // Two assignments each iteration, so target ends every iteration as the default result.
        target = result;
        target = null;
    });
    std::printf("copy and destroy a shared result        %7.2f ns\n", copy);
    std::printf("copy and destroy a default result       %7.2f ns\n", copyNull);
    std::printf("  (bare atomic increment and decrement  %7.2f ns)\n", atomic);
    std::printf("assign a result, then a null one        %7.2f ns\n", assign);
}

void conversion()
{
    const ClotCurve curve = rawCurve(10'000, 1);
    // The per-point figure printed below divides this time by the curve's 10,000 points.
    const double ns = bestNs(200, [&] { sink = curve.toType(ClotCurve::OpticalDensity).size(); });
    std::printf("toType, 10,000 points                   %7.1f us  (%.2f ns per point)\n", ns / 1e3,
                ns / 10'000);
}

void blob(int points, int segments, int iterations)
{
    const ClotCurve curve = rawCurve(points, segments);
    const QByteArray blob = curve.toBuffer();
    // toBuffer must match the QDataStream encoding byte for byte, or no speeds are printed. This
    // is also what lets streamRead time reading the same blob.
    if (blob != streamWrite(curve)) {
        std::printf("blob differs from QDataStream's\n");
        return;
    }
    const qint64 bytes = blob.size();

    const double write = bestNs(iterations, [&] { sink = curve.toBuffer().size(); });
    const double read = bestNs(iterations, [&] { sink = ClotCurve::fromBuffer(blob).size(); });
    const double streamWriteNs = bestNs(iterations, [&] { sink = streamWrite(curve).size(); });
    const double streamReadNs = bestNs(iterations, [&] { sink = streamRead(blob).size(); });

    // The floor: copy every byte once and swap every number, into memory already there.
    std::vector<double> target(size_t(bytes) / sizeof(double) + 1);
    // Writes into a vector allocated before timing, so no allocation is counted in the floor.
    const double floor = bestNs(iterations, [&] {
        std::memcpy(target.data(), blob.constData(), size_t(bytes));
        // Converts bytes / 8 big-endian doubles in place, the order QDataStream writes by default.
        qFromBigEndian<double>(target.data(), qsizetype(bytes / 8), target.data());
        sink = qint64(target[0]);
    });

    std::printf("blob of %d points in %d segments (%lld bytes)\n", points, segments, bytes);
    std::printf("  toBuffer                              %8.0f MB/s\n",
                megabytesPerSecond(bytes, write));
    std::printf("  fromBuffer                            %8.0f MB/s  (%.2fx the floor's time)\n",
                megabytesPerSecond(bytes, read), read / floor);
    std::printf("  floor: memcpy and byte swap           %8.0f MB/s\n",
                megabytesPerSecond(bytes, floor));
    std::printf("  QDataStream write, for comparison     %8.0f MB/s\n",
                megabytesPerSecond(bytes, streamWriteNs));
    std::printf("  QDataStream read, for comparison      %8.0f MB/s\n",
                megabytesPerSecond(bytes, streamReadNs));
}

} // namespace

int main(int argc, char *argv[])
{
    // Only --smoke is recognised; any other argument is ignored.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0)
            smokeDivisor = 1000;
    }
    // The environment variable sets the same divisor, whether or not --smoke was given.
    if (qEnvironmentVariableIsSet("VYCORE_BENCH_SMOKE"))
        smokeDivisor = 1000;
    sharing();
    conversion();
    blob(10'000, 1, 1000);
    // A million points in ten segments of 100,000 each, with ten iterations per repetition because
    // each pass moves megabytes.
    blob(1'000'000, 10, 10);
    return 0;
}
