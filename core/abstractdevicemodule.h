#ifndef ABSTRACTDEVICEMODULE_H
#define ABSTRACTDEVICEMODULE_H

#include "modulestatus.h"
#include "vycore_export.h"

#include <QByteArray>
#include <QString>

class MessageBuilder;
class ModbusClient;

namespace Modbus {

// Base of the application's device modules. Names one module by its path ("1/5/7") and
// splits transfers of any size into requests within the per-request limits of its gate count.
// Bits are packed eight to a byte, least significant first; registers and file records are
// copied exactly as they travel, high byte first.
class VYCORE_EXPORT AbstractDeviceModule
{
public:
    AbstractDeviceModule(const QString &path, ModbusClient *client);
    virtual ~AbstractDeviceModule();

    QString path() const;
    void setPath(const QString &path);

    // Lets wait() process application events between polls (application thread only).
    bool processEvents() const;
    void setProcessEvents(bool on);

    ModuleStatus talk(MessageBuilder &builder) const;
    int talk(char *reply, int replyCapacity, const char *request, int requestLength) const;

    QByteArray transmit(const char *data, int length, ModuleStatus *status) const;
    ModuleStatus restart(bool clearLog) const;
    ModuleStatus enterBootloaderMode() const;
    ModuleStatus readObject(int id, QByteArray &value) const;
    ModuleStatus readEventCount(quint16 *statusWord, quint16 *count) const;
    ModuleStatus wait(quint16 *statusWord) const;

    int readRoBit(quint16 start, quint16 count, void *bits, ModuleStatus *status) const;
    int readBit(quint16 start, quint16 count, void *bits, ModuleStatus *status) const;
    int writeBit(quint16 start, quint16 count, const void *bits, ModuleStatus *status) const;
    int readRoWord(quint16 start, quint16 count, void *words, ModuleStatus *status) const;
    int readWord(quint16 start, quint16 count, void *words, ModuleStatus *status) const;
    int writeWord(quint16 start, quint16 count, const void *words, ModuleStatus *status) const;
    int readFile(quint16 file, quint16 record, quint16 count, void *words,
                 ModuleStatus *status) const;
    int writeFile(quint16 file, quint16 record, quint16 count, const void *words,
                  ModuleStatus *status) const;

    bool getRoBit(quint16 address, ModuleStatus *status) const;
    bool getBit(quint16 address, ModuleStatus *status) const;
    ModuleStatus setBit(quint16 address, bool on) const;

    QByteArray readTrunk(quint16 file, ModuleStatus *status) const;

    int globalStatus(int code) const;

    // The most bits, and the most registers or file records, that one request of this module
    // carries: every gate on the path takes three bytes of request and reply. Transfers are
    // split into requests of this size.
    int bitsPerRequest() const;
    int recordsPerRequest() const;

private:
    QString m_path;
    ModbusClient *m_client;
    bool m_processEvents = false;
};

} // namespace Modbus

#endif // ABSTRACTDEVICEMODULE_H
