/*
 * Computes a 16-bit CRC, most significant bit first, with polynomial 0x1021 and start value
 * 0xFFFF, through a 256-entry table built at compile time.
 */
#include "vyglobal.h"

namespace {

struct Crc16Table
{
    quint16 entries[256];

    constexpr Crc16Table()
        : entries()
    {
        for (int i = 0; i < 256; ++i) {
            quint16 crc = quint16(i << 8);
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 0x8000) ? quint16((crc << 1) ^ 0x1021) : quint16(crc << 1);
            entries[i] = crc;
        }
    }
};

constexpr Crc16Table crcTable;

} // namespace

quint16 crc16(const void *data, int length)
{
    // A length of zero or less returns 0xFFFF unchanged.
    quint16 crc = 0xFFFF;
    const auto *bytes = static_cast<const uchar *>(data);
    for (int i = 0; i < length; ++i)
        crc = quint16((crc << 8) ^ crcTable.entries[(crc >> 8) ^ bytes[i]]);
    return crc;
}
