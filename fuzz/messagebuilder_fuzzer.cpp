// MessageBuilder as the reader of an arbitrary reply: route stripping, exception test, data
// positioning, byte count check and stream reads to the end and beyond.
//
// Input: a selector byte (bits 0-2: gates of the path, bit 7: address constructor), then the
// reply as the transaction leaves it (frame check removed).

#include "fuzzinput.h"

#include "messagebuilder.h"

#include <memory>

namespace {

QString pathWithGates(int gates)
{
    QString path = QStringLiteral("1");
    for (int i = 0; i < gates; ++i)
        path += QLatin1Char('/') + QString::number(5 + i);
    return path;
}

void readToEnd(MessageBuilder &builder)
{
    const int size = builder.size();
    // Mixed widths, as the module operations read headers and then data.
    for (int step = 0; builder.left() > 0; ++step) {
        const int before = builder.left();
        switch (step % 3) {
        case 0: {
            quint8 v;
            builder >> v;
            break;
        }
        case 1: {
            quint16 v;
            builder >> v;
            break;
        }
        default: {
            quint32 v;
            builder >> v;
            break;
        }
        }
        FUZZ_CHECK(builder.left() < before || builder.status() != QDataStream::Ok);
        if (builder.status() != QDataStream::Ok)
            break;
    }
    // Reading past the end fails and leaves the reply as it is.
    quint16 past;
    builder >> past;
    FUZZ_CHECK(builder.status() != QDataStream::Ok);
    FUZZ_CHECK(builder.size() == size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput input(data, size);
    const quint8 selector = input.byte();
    const QByteArray reply = input.rest();

    const std::unique_ptr<MessageBuilder> owner(
        (selector & 0x80) ? new MessageBuilder(1)
                          : new MessageBuilder(pathWithGates(selector & 0x07)));
    MessageBuilder &builder = *owner;
    builder.buffer() = reply;
    builder.seek(0);

    const bool exception = builder.isExceptionResponse();
    FUZZ_CHECK(exception == (reply.size() >= 3 && (quint8(reply.at(1)) & 0x80)));

    const int levels = builder.discardRoute();
    FUZZ_CHECK(levels >= 0 && 3 * levels <= reply.size());
    FUZZ_CHECK(builder.buffer() == reply.mid(3 * levels));
    FUZZ_CHECK(builder.size() == builder.buffer().size());
    if (levels > 0)
        FUZZ_CHECK(builder.pos() == 0);
    const QByteArray stripped = builder.buffer();

    // Positions outside the reply are refused and never grow it.
    FUZZ_CHECK(!builder.seek(-1));
    FUZZ_CHECK(!builder.seek(stripped.size() + 1));
    FUZZ_CHECK(builder.buffer() == stripped);

    const bool atData = builder.seekToData();
    FUZZ_CHECK(atData == (stripped.size() >= 2));
    if (atData) {
        FUZZ_CHECK(builder.pos() == 2);
        const bool fits = builder.checkDataSize();
        FUZZ_CHECK(fits == (stripped.size() >= 3 && quint8(stripped.at(2)) == stripped.size() - 3));
        if (fits)
            FUZZ_CHECK(builder.left() == quint8(stripped.at(2)));
        // Copy what follows into a buffer of exactly that size, as the module operations do.
        ExactBuffer copy{size_t(qMax(builder.left(), 0))};
        const int copied = builder.readRawData(copy.data(), copy.size());
        FUZZ_CHECK(copied == copy.size());
        FUZZ_CHECK(builder.left() == 0);
    }

    builder.seek(0);
    readToEnd(builder);
    FUZZ_CHECK(builder.buffer() == stripped);
    return 0;
}
