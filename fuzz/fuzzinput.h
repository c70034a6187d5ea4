#ifndef FUZZINPUT_H
#define FUZZINPUT_H

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Reads a fuzzer's input front to back. Past the end every read yields zeros or nothing, so a
// harness never has to check for the end before it asks.
class FuzzInput
{
public:
    FuzzInput(const uint8_t *data, size_t size)
        : m_data(data)
        , m_size(size)
    { }

    bool atEnd() const { return m_pos >= m_size; }
    size_t left() const { return m_size - m_pos; }

    quint8 byte() { return atEnd() ? 0 : m_data[m_pos++]; }
    quint16 word()
    {
        const quint16 high = byte();
        return quint16(high << 8 | byte());
    }

    // At most n bytes, fewer at the end.
    QByteArray bytes(size_t n)
    {
        n = qMin(n, left());
        const QByteArray result(reinterpret_cast<const char *>(m_data + m_pos), int(n));
        m_pos += n;
        return result;
    }
    QByteArray rest() { return bytes(left()); }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// A property that must hold for every input: a violation is a finding like a crash.
#define FUZZ_CHECK(condition) \
    do { \
        if (!(condition)) { \
            std::fprintf(stderr, "%s(%d): property violated: %s\n", __FILE__, __LINE__, \
                         #condition); \
            std::abort(); \
        } \
    } while (false)

// Heap copy of exactly the bytes given, so AddressSanitizer sees any read or write past them.
class ExactBuffer
{
public:
    explicit ExactBuffer(size_t size)
        : m_size(size)
        , m_data(static_cast<char *>(std::malloc(size)))
    { }
    explicit ExactBuffer(const QByteArray &bytes)
        : ExactBuffer(size_t(bytes.size()))
    {
        if (m_size)
            std::memcpy(m_data, bytes.constData(), m_size);
    }
    ~ExactBuffer() { std::free(m_data); }
    ExactBuffer(const ExactBuffer &) = delete;
    ExactBuffer &operator=(const ExactBuffer &) = delete;

    char *data() { return m_data; }
    const char *data() const { return m_data; }
    const uchar *bytes() const { return reinterpret_cast<const uchar *>(m_data); }
    int size() const { return int(m_size); }

private:
    size_t m_size;
    char *m_data;
};

#endif // FUZZINPUT_H
