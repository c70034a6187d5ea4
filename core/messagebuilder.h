#ifndef MESSAGEBUILDER_H
#define MESSAGEBUILDER_H

#include "vycore_export.h"

#include <QBuffer>
#include <QByteArray>
#include <QDataStream>
#include <QString>

// Composes one request for one module and afterwards reads its reply. A path such as "1/5/7"
// addresses module 7 behind gates 1 and 5: the request starts 01 2B 0C 05 2B 0C 07. Fields are
// big-endian; every request builder appends at the current position and returns the builder.
class VYCORE_EXPORT MessageBuilder : public QDataStream
{
public:
    explicit MessageBuilder(int address);
    explicit MessageBuilder(const QString &path);
    virtual ~MessageBuilder(); // QDataStream's own destructor is not virtual in Qt 5

    // Back to the header alone, 128 bytes reserved, stream status cleared.
    void reset();

    MessageBuilder &readRwBit(quint16 start, quint16 count);
    MessageBuilder &readRoBit(quint16 start, quint16 count);
    MessageBuilder &readWord(quint16 start, quint16 count);
    MessageBuilder &readRoWord(quint16 start, quint16 count);
    MessageBuilder &writeBit(quint16 address, bool on);
    MessageBuilder &writeWord(quint16 address, quint16 value);
    MessageBuilder &readExceptionStatus();
    MessageBuilder &diagnose(quint16 sub);
    MessageBuilder &diagnose(quint16 sub, quint16 data);
    // length -1: the text up to its terminating zero; a null pointer appends no data.
    MessageBuilder &testCommunication(const char *data, int length = -1);
    MessageBuilder &restart(bool clearLog);
    MessageBuilder &enterBootloaderMode();
    MessageBuilder &readEventCount();
    MessageBuilder &readEventLog();
    MessageBuilder &beginWriteBit(quint16 start, quint16 count);
    MessageBuilder &writeBit(quint16 start, quint16 count, const void *bits);
    // At most 64 coils; bit i of the value is coil start + i.
    MessageBuilder &writeBit(quint16 start, quint16 count, quint64 bits);
    MessageBuilder &beginWriteWord(quint16 start, quint16 count);
    // words are in host order; each goes out high byte first.
    MessageBuilder &writeWord(quint16 start, quint16 count, const void *words);
    MessageBuilder &readDevId();
    MessageBuilder &beginReadFile(int n);
    MessageBuilder &appendReadFile(quint16 file, quint16 record, quint16 count);
    MessageBuilder &beginWriteFile(quint16 file, quint16 record, quint16 count);
    MessageBuilder &encapsulate();
    MessageBuilder &route(quint8 address);
    MessageBuilder &readObject(quint8 id);
    MessageBuilder &loadBootloaderInfo();
    MessageBuilder &eraseFlashPage(quint32 page);
    MessageBuilder &readPageCRC();
    MessageBuilder &writeFlashPage(quint32 page, quint16 value);

    // Raw bytes at the current position, for payloads that follow a begin... builder.
    MessageBuilder &appendRaw(const void *data, int length);

    // Reply reading. Positions beyond the end are refused, so reading never grows the reply.
    bool seek(int pos);
    bool seekToData();
    int pos() const;
    int size() const;
    int left() const;
    bool checkDataSize();
    bool isExceptionResponse() const;
    int discardRoute();
    int gateCount() const;

    quint8 address() const;
    QString path() const;

    // The request while it is built; after a transaction the reply without its frame check.
    QByteArray &buffer();
    const QByteArray &buffer() const;

private:
    Q_DISABLE_COPY(MessageBuilder)
    void writeHeader();

    // The stream's device comes open from BufferPool; the buffer is that device's own array.
    QBuffer *m_device;
    QByteArray &m_buffer;
    quint8 m_address = 0;
    QString m_path;
    int m_gateCount = 0;
};

#endif // MESSAGEBUILDER_H
