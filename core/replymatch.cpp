#include "replymatch_p.h"

#include <cstring>

namespace {

constexpr uchar routingCode = 0x2B;
constexpr uchar routingType = 0x0C;
constexpr uchar exceptionBit = 0x80;

// Routing levels at the front of a frame, counted as the builder strips them.
int routingLevels(const uchar *frame, int length)
{
    int levels = 0;
    for (int i = 2; i < length && frame[i - 1] == routingCode && frame[i] == routingType; i += 3)
        ++levels;
    return levels;
}

bool echoes(const uchar *request, int requestLength, const uchar *reply, int replyLength)
{
    if (replyLength < 2 || requestLength < 2 || (reply[1] & exceptionBit))
        return true; // an exception acknowledges nothing; the caller reads its code
    switch (request[1]) {
    case 5:
    case 6:
    case 21:
        return replyLength == requestLength
            && std::memcmp(request, reply, size_t(replyLength)) == 0;
    case 15:
    case 16:
        return replyLength == 6 && requestLength >= 6
            && std::memcmp(request + 2, reply + 2, 4) == 0;
    default:
        return true;
    }
}

} // namespace

namespace Modbus {

bool answersRequest(const uchar *request, int requestLength, const uchar *reply, int replyLength)
{
    if (requestLength < 2 || replyLength < 2)
        return false;
    const int gates = routingLevels(request, requestLength);
    const int levels = routingLevels(reply, replyLength);
    if (levels > gates)
        return false;
    // The module answering at each level: the gates' addresses follow their routing prefix.
    for (int level = 1; level <= levels; ++level) {
        const int at = 3 * level;
        if (at >= replyLength || reply[at] != request[at])
            return false;
    }
    const int at = 3 * levels;
    if (at + 1 >= replyLength)
        return false;
    const uchar function = reply[at + 1];
    if (levels < gates)
        return function == (routingCode | exceptionBit); // a gate that could not route
    if ((function & ~exceptionBit) != request[at + 1])
        return false;
    return echoes(request + at, requestLength - at, reply + at, replyLength - at);
}

} // namespace Modbus
