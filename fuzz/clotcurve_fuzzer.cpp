// ClotCurve::fromBuffer on an arbitrary blob, then the point operations and the conversion to
// optical density on whatever it read. run-all.sh sets a malloc limit: a blob that claims
// more values than it holds must not make the reader allocate for them.
//
// Input: the blob.

#include "fuzzinput.h"

#include "analysisresult.h"

#include <QDataStream>

#include <cmath>
#include <cstring>

namespace {

// A blob whose counts all fit in its bytes, read independently of the library.
bool readWellFormed(const QByteArray &blob, qint32 *type, QVector<ClotCurve::Segment> *segments,
                    int *used)
{
    QDataStream in(blob);
    quint32 count = 0;
    in >> *type >> count;
    if (in.status() != QDataStream::Ok || count > quint32(blob.size()) / 20)
        return false;
    for (quint32 i = 0; i < count; ++i) {
        ClotCurve::Segment segment;
        quint32 values = 0;
        in >> segment.start >> segment.step >> values;
        if (in.status() != QDataStream::Ok || values > quint32(blob.size()) / 8)
            return false;
        segment.values.resize(int(values));
        for (double &v : segment.values)
            in >> v;
        if (in.status() != QDataStream::Ok)
            return false;
        segments->append(segment);
    }
    *used = int(in.device()->pos());
    return true;
}

bool sameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray blob(reinterpret_cast<const char *>(data), int(size));
    const ClotCurve curve = ClotCurve::fromBuffer(blob);

    qint32 type = 0;
    QVector<ClotCurve::Segment> expected;
    int used = 0;
    if (readWellFormed(blob, &type, &expected, &used)) {
        // Written back, it is the blob it came from, without what followed the last segment.
        FUZZ_CHECK(curve.toBuffer() == blob.left(used));
        FUZZ_CHECK(curve.type() == type);
        const QVector<ClotCurve::Segment> segments = curve.segments();
        FUZZ_CHECK(segments.size() == expected.size());
        for (int i = 0; i < segments.size(); ++i) {
            FUZZ_CHECK(sameBits(segments[i].start, expected[i].start));
            FUZZ_CHECK(sameBits(segments[i].step, expected[i].step));
            FUZZ_CHECK(segments[i].values.size() == expected[i].values.size());
            for (int k = 0; k < segments[i].values.size(); ++k)
                FUZZ_CHECK(sameBits(segments[i].values[k], expected[i].values[k]));
        }
    }

    // Whatever was read, its own blob reads back as the same curve.
    const QByteArray written = curve.toBuffer();
    FUZZ_CHECK(ClotCurve::fromBuffer(written).toBuffer() == written);

    // Every point is reachable, and nothing past the end is.
    const int points = curve.size();
    FUZZ_CHECK(points >= 0);
    for (int i = 0; i < points; ++i) {
        (void)curve.x(i);
        (void)curve.y(i);
    }
    FUZZ_CHECK(curve.x(points) == 0.0 && curve.y(points) == 0.0);

    // The conversion must not fault whatever the steps and values; its result is bounded.
    const ClotCurve density = curve.toType(ClotCurve::OpticalDensity);
    FUZZ_CHECK(density.size() == points);
    if (curve.type() == ClotCurve::RawSignal && !curve.isEmpty()) {
        FUZZ_CHECK(density.type() == ClotCurve::OpticalDensity);
        // Only the first segment is converted, and only a step above 0 gives it a window
        // (other steps leave its values as they are, by choice): then no density exceeds 5.
        const ClotCurve::Segment first = curve.segments().first();
        if (first.step > 0.0 && std::isfinite(first.step) && std::isfinite(first.start)) {
            for (int i = 0; i < first.values.size(); ++i)
                FUZZ_CHECK(!(density.y(i) > 5.0));
        }
    }

    // Removing points from the middle leaves the rest in order.
    if (points > 0) {
        ClotCurve trimmed = curve;
        const int at = int(size % uint(points));
        const int count = 1 + int(size % 7);
        trimmed.remove(at, count);
        const int removed = qMin(count, points - at);
        FUZZ_CHECK(trimmed.size() == points - removed);
        for (int i = 0; i < trimmed.size(); ++i) {
            const int source = i < at ? i : i + removed;
            FUZZ_CHECK(sameBits(trimmed.y(i), curve.y(source)));
        }
        FUZZ_CHECK(curve.size() == points); // the copy detached
    }
    return 0;
}
