// Modbus::calculateReplyFrameSize on an arbitrary request and every prefix of an arbitrary reply,
// each in a buffer of exactly its size.
//
// Input: a length byte n, n request bytes (frame check included), then the reply bytes.

#include "fuzzinput.h"

#include "modbusclient.h"

namespace {

// talk() asks again after every piece; prefixes beyond a full reply add nothing new.
constexpr int longestPrefix = 300;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput input(data, size);
    const QByteArray requestBytes = input.bytes(input.byte());
    const QByteArray replyBytes = input.rest();
    const ExactBuffer request(requestBytes);

    const int idle = Modbus::calculateReplyFrameSize(request.bytes(), request.size(), nullptr, 0);
    FUZZ_CHECK(idle == -1 || idle >= 2);
    // A null reply has no bytes, whatever size comes with it.
    FUZZ_CHECK(Modbus::calculateReplyFrameSize(request.bytes(), request.size(), nullptr, 7)
               == idle);

    const int prefixes = qMin(replyBytes.size(), longestPrefix);
    for (int received = 1; received <= prefixes; ++received) {
        const ExactBuffer reply(replyBytes.left(received));
        const int expected = Modbus::calculateReplyFrameSize(request.bytes(), request.size(),
                                                             reply.bytes(), reply.size());
        FUZZ_CHECK(expected == -1 || expected >= 2);
        // An exception reply is always five bytes, however deep the routing.
        if (received >= 2 && (reply.bytes()[1] & 0x80))
            FUZZ_CHECK(expected == 5);
    }
    return 0;
}
