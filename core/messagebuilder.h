#ifndef MESSAGEBUILDER_H
#define MESSAGEBUILDER_H

#include "vycore_export.h"

#include <QBuffer>
#include <QByteArray>
#include <QDataStream>
#include <QString>

/// Composes one request for one module and afterwards reads its reply.
///
/// A path such as "1/5/7" addresses module 7 behind gates 1 and 5: the request starts
/// `01 2B 0C 05 2B 0C 07`. Every request builder appends its function code and fields at the
/// current position, big-endian (high byte first), and returns the builder, so requests read
/// as chains: `MessageBuilder("1/5/7").readWord(0x10, 2)`. Stream errors are QDataStream's
/// status(). The frame check is not part of the buffer; ModbusClient::talk() adds it.
///
/// A builder belongs to the thread that made it (its buffer comes from a per-thread pool) and
/// is not copyable. It does no I/O itself and never blocks.
class VYCORE_EXPORT MessageBuilder : public QDataStream
{
public:
    /// A request to the module at line \a address, with no gates.
    explicit MessageBuilder(int address);
    /// A request along \a path ("7", "1/5/7"): the first component is the line address, each
    /// further one adds a routing level (2B 0C address).
    explicit MessageBuilder(const QString &path);
    /// Virtual itself, since QDataStream's destructor is not in Qt 5.
    virtual ~MessageBuilder();

    /// Back to the header alone, 128 bytes reserved, stream status cleared.
    void reset();

    /// Function 1, read coils: \a count from \a start.
    MessageBuilder &readRwBit(quint16 start, quint16 count);
    /// Function 2, read discrete inputs.
    MessageBuilder &readRoBit(quint16 start, quint16 count);
    /// Function 3, read holding registers.
    MessageBuilder &readWord(quint16 start, quint16 count);
    /// Function 4, read input registers.
    MessageBuilder &readRoWord(quint16 start, quint16 count);
    /// Function 5, write one coil (FF00 for on, 0000 for off).
    MessageBuilder &writeBit(quint16 address, bool on);
    /// Function 6, write one register; \a value is a host-order number, sent high byte first.
    MessageBuilder &writeWord(quint16 address, quint16 value);
    /// Function 7, read exception status.
    MessageBuilder &readExceptionStatus();
    /// Function 8, diagnostics with sub-function \a sub and no data.
    MessageBuilder &diagnose(quint16 sub);
    /// Function 8, diagnostics with sub-function \a sub and one data word.
    MessageBuilder &diagnose(quint16 sub, quint16 data);
    /// Function 8 sub-function 0 (return query data) with \a length bytes of \a data. length
    /// -1: the text up to its terminating zero; a null pointer appends no data.
    MessageBuilder &testCommunication(const char *data, int length = -1);
    /// Function 8 sub-function 1, restart communications; data FF00 clears the event log.
    MessageBuilder &restart(bool clearLog);
    /// Function 8 sub-function 1 with data FFFF: enter the boot loader.
    MessageBuilder &enterBootloaderMode();
    /// Function 11, read the status word and event counter.
    MessageBuilder &readEventCount();
    /// Function 12, read the event log.
    MessageBuilder &readEventLog();
    /// Function 15's header (start, count, byte count); the packed bits follow through
    /// appendRaw().
    MessageBuilder &beginWriteBit(quint16 start, quint16 count);
    /// Function 15 with the bits, packed eight to a byte, least significant first.
    MessageBuilder &writeBit(quint16 start, quint16 count, const void *bits);
    /// Function 15 with at most 64 coils (a larger count is cut to 64); bit i of the value is
    /// coil start + i.
    MessageBuilder &writeBit(quint16 start, quint16 count, quint64 bits);
    /// Function 16's header (start, count, byte count); the registers follow through
    /// appendRaw(), high byte first.
    MessageBuilder &beginWriteWord(quint16 start, quint16 count);
    /// Function 16 with \a count registers. \a words are in **host order** (unlike the
    /// module buffers of Modbus::AbstractDeviceModule, which travel high byte first); each goes
    /// out high byte first. The buffer need not be aligned.
    MessageBuilder &writeWord(quint16 start, quint16 count, const void *words);
    /// Function 17, report the server id.
    MessageBuilder &readDevId();
    /// Function 20's header for \a n sub-requests, each added by appendReadFile().
    MessageBuilder &beginReadFile(int n);
    /// One sub-request of function 20: \a count records of \a file from \a record.
    MessageBuilder &appendReadFile(quint16 file, quint16 record, quint16 count);
    /// Function 21 with one sub-request; the \a count records follow through appendRaw(),
    /// high byte first.
    MessageBuilder &beginWriteFile(quint16 file, quint16 record, quint16 count);
    /// Function 43 type 0x0D: an encapsulated payload follows through appendRaw().
    MessageBuilder &encapsulate();
    /// One routing level (2B 0C \a address); the path constructor adds these itself.
    MessageBuilder &route(quint8 address);
    /// Function 43 type 0x0E, read device identification object \a id (code 1).
    MessageBuilder &readObject(quint8 id);
    /// Function 0x41, the boot loader's information.
    MessageBuilder &loadBootloaderInfo();
    /// Function 0x42, erase flash page \a page (with the confirmation bytes A5 F1).
    MessageBuilder &eraseFlashPage(quint32 page);
    /// Function 0x43, read the CRC of the flash pages.
    MessageBuilder &readPageCRC();
    /// Function 0x44, write \a value to flash page \a page.
    MessageBuilder &writeFlashPage(quint32 page, quint16 value);

    /// Raw bytes at the current position, for payloads that follow a begin... builder. A null
    /// pointer or a length of 0 or less appends nothing.
    MessageBuilder &appendRaw(const void *data, int length);

    /// Moves to byte \a pos of the buffer; positions beyond the end are refused (false), so
    /// reading never grows the reply.
    bool seek(int pos);
    /// Moves to the reply's data, after address and function code (position 2).
    bool seekToData();
    /// The current position.
    int pos() const;
    /// The buffer's size in bytes.
    int size() const;
    /// The bytes from the current position to the end.
    int left() const;
    /// Reads the byte count at the current position and tells whether exactly that many bytes
    /// follow; false also without a byte count (stream status ReadPastEnd).
    bool checkDataSize();
    /// Whether the reply's function code has 0x80 set (an exception reply of 3 or more bytes).
    bool isExceptionResponse() const;
    /// Strips the leading routing levels of a reply and returns how many there were; fewer
    /// than gateCount() means a gate of the path answered itself.
    int discardRoute();
    /// The gates on the path (components less one).
    int gateCount() const;

    /// The module's own address: the last component of the path.
    quint8 address() const;
    /// The path given to the constructor; empty for the address constructor.
    QString path() const;

    /// The request while it is built; after a transaction the reply without its frame check.
    /// Valid as long as the builder.
    QByteArray &buffer();
    /// See buffer().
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
