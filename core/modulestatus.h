#ifndef MODULESTATUS_H
#define MODULESTATUS_H

#include "vycore_export.h"

#include <QByteArray>
#include <QMetaType>

namespace Modbus {

// Outcome of one module operation in one 32-bit value: 0 success, a negative communication
// error, 0x7F in the top byte for an exception (address, function byte, code), or a 16-bit
// status word reported by the device.
class VYCORE_EXPORT ModuleStatus
{
public:
    // Equal to the result codes of ModbusClient::talk.
    enum ErrorCode : int {
        NoError = 0,
        InvalidReply = int(0x80000000u),
        Timeout = int(0x80000001u),
        WriteError = int(0x80000002u),
        NotOpen = int(0x80000003u)
    };

    ModuleStatus(ErrorCode code = NoError)
        : m_data(code)
    { }
    ModuleStatus(int value)
        : m_data(value)
    { }

    // True on success, so `if (status)` tests for success. Compare kinds through data().
    operator bool() const { return m_data == 0; }
    bool operator!() const { return m_data != 0; }

    int data() const { return m_data; }

    bool isCommunicationError() const { return m_data < 0; }
    bool isException() const { return (quint32(m_data) >> 24) == 0x7F; }
    bool isDeviceError() const { return (quint32(m_data) >> 16) == 0 && (m_data & 0xFFFF) != 0; }

    quint8 exceptionAddress() const { return quint8(quint32(m_data) >> 16); }
    quint8 exceptionCommand() const { return quint8(quint32(m_data) >> 8); }
    quint8 exceptionCode() const { return quint8(m_data); }

    void setException(quint8 address, quint8 command, quint8 code);
    // Address, function byte and code from the first three bytes; missing bytes count as 0.
    void setException(const QByteArray &reply);

    static ModuleStatus fromTalkResult(int result);
    bool setTalkResult(int result);

private:
    int m_data;
};

} // namespace Modbus

Q_DECLARE_TYPEINFO(Modbus::ModuleStatus, Q_PRIMITIVE_TYPE);
Q_DECLARE_METATYPE(Modbus::ModuleStatus)

#endif // MODULESTATUS_H
