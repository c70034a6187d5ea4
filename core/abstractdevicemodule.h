#ifndef ABSTRACTDEVICEMODULE_H
#define ABSTRACTDEVICEMODULE_H

#include "modulestatus.h"
#include "vycore_export.h"

#include <QByteArray>
#include <QString>

class MessageBuilder;
class ModbusClient;

namespace Modbus {

/// Base of the application's device modules.
///
/// Names one module by its path ("1/5/7": module 7 behind gates 1 and 5) and splits transfers
/// of any size into requests within the per-request limits of its gate count (every gate adds
/// three bytes to request and reply).
///
/// Buffers: bits are packed eight to a byte, least significant first; registers and file
/// records are copied exactly as they travel, **high byte first** (unlike
/// MessageBuilder::writeWord(quint16, quint16, const void *), which takes host-order words).
/// Only an exact fit is ever copied into a caller's buffer.
///
/// Threads: every operation blocks the calling thread until its exchanges are done; it may run
/// on any thread, since each exchange locks the client's DeviceDriver. The module does not own
/// the client, which must outlive it. Operations with a ModuleStatus pointer accept a null one.
class VYCORE_EXPORT AbstractDeviceModule
{
public:
    /// A module at \a path ("7", "1/5/7") reached through \a client, which is not owned. A null
    /// client is allowed: every operation then reports ModuleStatus::NotOpen.
    AbstractDeviceModule(const QString &path, ModbusClient *client);
    virtual ~AbstractDeviceModule();

    /// The module's path, gate addresses then the module's own, separated by '/'.
    QString path() const;
    /// Names another module; takes effect with the next operation.
    void setPath(const QString &path);

    /// Whether wait() processes application events between polls (false by default). It does
    /// so only when called on the application object's thread.
    bool processEvents() const;
    /// See processEvents().
    void setProcessEvents(bool on);

    /// Runs the request in \a builder and leaves the reply there with the routing stripped.
    /// Success only when the reply came from the module itself: a gate of the path that
    /// answers instead, or an exception reply, gives an exception status.
    ModuleStatus talk(MessageBuilder &builder) const;
    /// One raw exchange through the client, as ModbusClient::talk(char *, int, const char *,
    /// int): the reply length, or a negative ModuleStatus::ErrorCode (NotOpen without a
    /// client). No routing is added or stripped.
    int talk(char *reply, int replyCapacity, const char *request, int requestLength) const;

    /// Sends \a length bytes of \a data encapsulated (function 0x2B, type 0x0D) to the module
    /// and returns the payload of its encapsulated reply; an empty array on failure, with the
    /// reason in \a status (success with an empty array: the reply carried no payload).
    QByteArray transmit(const char *data, int length, ModuleStatus *status) const;
    /// Restarts the module's communication (diagnostics "restart"), clearing its event log
    /// when \a clearLog is true.
    ModuleStatus restart(bool clearLog) const;
    /// Asks the module to enter its boot loader.
    ModuleStatus enterBootloaderMode() const;
    /// Reads identification object \a id into \a value, following continuation requests
    /// (at most 64) until the object itself arrives. \a value is changed only on success;
    /// a reply that is inconsistent or never names the object gives InvalidReply.
    ModuleStatus readObject(int id, QByteArray &value) const;
    /// Reads the module's status word (0xFFFF: busy) and event counter; either pointer may be
    /// null. A reply shorter than both words is InvalidReply.
    ModuleStatus readEventCount(quint16 *statusWord, quint16 *count) const;
    /// Polls readEventCount() until the module is no longer busy (status word not 0xFFFF) and
    /// returns that word as the status: success for 0, else a device status. Blocks for as
    /// long as the module stays busy; there is no time limit. A communication failure or an
    /// exception ends the wait at once.
    ModuleStatus wait(quint16 *statusWord) const;
    /// Polls as wait(quint16 *) does, pausing \a intervalMs between polls (events are
    /// processed during the pause as processEvents() says), for at most \a timeoutMs. A module
    /// still busy at the deadline gives the busy word itself: ModuleStatus(0xFFFF), for which
    /// ModuleStatus::isBusy() is true, with \a statusWord 0xFFFF. The module is always polled
    /// at least once; a poll that has begun runs to its end, so the call may last one poll
    /// past the deadline. A negative \a timeoutMs waits without a limit (still pausing); a
    /// negative \a intervalMs counts as 0.
    ModuleStatus wait(quint16 *statusWord, int timeoutMs, int intervalMs) const;

    /// Reads \a count discrete inputs from \a start into \a bits (eight to a byte, least
    /// significant first; (count + 7) / 8 bytes). Returns the number of inputs read: \a count
    /// on success, fewer when a request failed (the reason in \a status) or the module
    /// delivered fewer.
    int readRoBit(quint16 start, quint16 count, void *bits, ModuleStatus *status) const;
    /// Reads \a count coils; buffer and result as readRoBit().
    int readBit(quint16 start, quint16 count, void *bits, ModuleStatus *status) const;
    /// Writes \a count coils from \a bits (packed as readRoBit()). Returns the coils written.
    int writeBit(quint16 start, quint16 count, const void *bits, ModuleStatus *status) const;
    /// Reads \a count input registers into \a words (2 * count bytes, each register high
    /// byte first). Returns the registers read; fewer than \a count on failure.
    int readRoWord(quint16 start, quint16 count, void *words, ModuleStatus *status) const;
    /// Reads \a count holding registers; buffer and result as readRoWord().
    int readWord(quint16 start, quint16 count, void *words, ModuleStatus *status) const;
    /// Writes \a count holding registers from \a words (high byte first, as they travel).
    /// Returns the registers written.
    int writeWord(quint16 start, quint16 count, const void *words, ModuleStatus *status) const;
    /// Reads \a count records (16-bit, high byte first) of \a file from \a record into
    /// \a words. Returns the records read; fewer with success when the file ends earlier.
    int readFile(quint16 file, quint16 record, quint16 count, void *words,
                 ModuleStatus *status) const;
    /// Writes \a count records (high byte first) to \a file from \a record and returns the
    /// records written. Holds the transport for the whole call, so no other thread's exchange
    /// comes between its requests, even when ModbusClient::setDriver() is called meanwhile.
    int writeFile(quint16 file, quint16 record, quint16 count, const void *words,
                  ModuleStatus *status) const;

    /// The discrete input at \a address; false also on failure (see \a status).
    bool getRoBit(quint16 address, ModuleStatus *status) const;
    /// The coil at \a address; false also on failure (see \a status).
    bool getBit(quint16 address, ModuleStatus *status) const;
    /// Sets the coil at \a address (function 15 with a count of 1).
    ModuleStatus setBit(quint16 address, bool on) const;

    /// Reads the checked block stored in \a file: record 0 holds its length L (high byte
    /// first), then L bytes counted from the start of record 0 and a CRC-16 of them (crc16(),
    /// high byte first). Returns the L + 2 bytes (length word, data, check) when the check
    /// matches; two zero bytes, with success in \a status, when the length exceeds 8190 or the
    /// check fails; an empty array when a read failed or the file ends before the block
    /// (InvalidReply).
    QByteArray readTrunk(quint16 file, ModuleStatus *status) const;

    /// \a code combined with the path: the second to fifth path components go into bits 12-15,
    /// 8-11, 4-7 and 0-3 (later components are ignored), so one code names the module.
    int globalStatus(int code) const;

    /// The most bits that one request of this module carries (at least 8): every gate on the
    /// path takes three bytes of request and reply. Bit transfers are split into requests of
    /// this size.
    int bitsPerRequest() const;
    /// The most registers or file records that one request of this module carries (at least
    /// 1); register and file transfers are split into requests of this size.
    int recordsPerRequest() const;

private:
    QString m_path;
    ModbusClient *m_client;
    bool m_processEvents = false;
};

} // namespace Modbus

#endif // ABSTRACTDEVICEMODULE_H
