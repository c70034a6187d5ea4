#ifndef BITARRAY_H
#define BITARRAY_H

#include "vycore_export.h"

#include <QVector>

// A fixed number of bits packed eight to a byte, least significant bit first, as device
// tables carry them. Copies share their bytes until one of them writes.
class VYCORE_EXPORT BitArray
{
public:
    explicit BitArray(int count);
    BitArray(int count, bool value);
    BitArray(const BitArray &other);
    BitArray &operator=(const BitArray &other);
    ~BitArray();

    void swap(BitArray &other) noexcept
    {
        qSwap(m_count, other.m_count);
        m_bytes.swap(other.m_bytes);
    }

    int count() const { return m_count; }

    // Indexes are not checked: callers keep to 0 .. count() - 1.
    bool operator[](int index) const;
    void setBit(int index, bool value);

    // The packed bytes, (count() + 7) / 8 of them; padding bits of the last byte are storage
    // like any other.
    const char *data() const;
    char *data();

private:
    int m_count;
    QVector<char> m_bytes;
};

Q_DECLARE_SHARED(BitArray)

#endif // BITARRAY_H
