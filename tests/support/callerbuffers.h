#ifndef CALLERBUFFERS_H
#define CALLERBUFFERS_H

#include <QByteArray>
#include <QVector>

// The forms of a module operation's caller buffer: registers high byte first, bits eight to a
// byte from bit 0.
inline QByteArray wireWords(const QVector<quint16> &values)
{
    QByteArray bytes;
    for (quint16 v : values)
        bytes.append(char(v >> 8)).append(char(v & 0xFF));
    return bytes;
}

inline QByteArray packedBits(const QVector<bool> &values)
{
    QByteArray bytes((values.size() + 7) / 8, '\0');
    for (int i = 0; i < values.size(); ++i)
        if (values.at(i))
            bytes[i / 8] = char(bytes.at(i / 8) | (1 << (i % 8)));
    return bytes;
}

#endif // CALLERBUFFERS_H
