#ifndef BITARRAY_H
#define BITARRAY_H

#include "vycore_export.h"

#include <QVector>

/// A fixed number of bits packed eight to a byte, least significant bit first, as device
/// tables carry them (the buffers of Modbus::AbstractDeviceModule::readBit() and friends).
/// Copies share their bytes until one of them writes.
class VYCORE_EXPORT BitArray
{
public:
    /// \a count bits, all clear.
    explicit BitArray(int count);
    /// \a count bits, all set to \a value.
    BitArray(int count, bool value);
    /// Shares \a other's bytes.
    BitArray(const BitArray &other);
    /// Shares \a other's bytes.
    BitArray &operator=(const BitArray &other);
    ~BitArray();

    /// Exchanges the bits of this array and \a other; never fails.
    void swap(BitArray &other) noexcept
    {
        qSwap(m_count, other.m_count);
        m_bytes.swap(other.m_bytes);
    }

    /// The number of bits.
    int count() const { return m_count; }

    /// Bit \a index. Indexes are not checked: callers keep to 0 .. count() - 1.
    bool operator[](int index) const;
    /// Sets bit \a index to \a value; the index is not checked either.
    void setBit(int index, bool value);

    /// The packed bytes, (count() + 7) / 8 of them; padding bits of the last byte are storage
    /// like any other. Valid until the array is changed or destroyed.
    const char *data() const;
    /// The packed bytes for writing (the array stops sharing them first).
    char *data();

private:
    int m_count;
    QVector<char> m_bytes;
};

Q_DECLARE_SHARED(BitArray)

#endif // BITARRAY_H
