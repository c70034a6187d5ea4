/*
 * Stores bit index as bit index % 8 of byte index / 8 in a QVector<char>, so copies share their
 * bytes until setBit() or the writable data() detaches them.
 */
#include "bitarray.h"

namespace {

// Rounds up to whole bytes: 9 bits need 2 bytes, 0 bits need none, and a negative count gives 0.
int byteCount(int count)
{
    return qMax(0, (count + 7) / 8);
}

} // namespace

BitArray::BitArray(int count)
    : m_count(count)
    , m_bytes(byteCount(count), char(0))
{ }

// Filling whole bytes also sets the padding bits of the last byte when value is true.
BitArray::BitArray(int count, bool value)
    : m_count(count)
    , m_bytes(byteCount(count), value ? char(0xFF) : char(0))
{ }

BitArray::BitArray(const BitArray &other) = default;

BitArray &BitArray::operator=(const BitArray &other) = default;

BitArray::~BitArray() = default;

bool BitArray::operator[](int index) const
{
    // For example, index 10 reads byte 1 with the mask 0x04.
    return (m_bytes.constData()[index / 8] & (1 << (index % 8))) != 0;
}

void BitArray::setBit(int index, bool value)
{
    char &byte = m_bytes.data()[index / 8]; // detaches a shared copy first
    const char mask = char(1 << (index % 8));
    if (value)
        byte |= mask;
    else
        byte &= ~mask;
}

const char *BitArray::data() const
{
    return m_bytes.constData();
}

char *BitArray::data()
{
    return m_bytes.data();
}
