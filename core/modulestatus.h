#ifndef MODULESTATUS_H
#define MODULESTATUS_H

#include "vycore_export.h"

#include <QByteArray>
#include <QMetaType>

/// The device-module layer: modules, their statuses and the reply-length rule.
namespace Modbus {

/// Outcome of one module operation in one 32-bit value.
///
/// | data() | Kind | Test |
/// |---|---|---|
/// | 0 | success | `if (status)` |
/// | < 0: an ErrorCode | communication error, nothing usable | isCommunicationError() |
/// | 0x7F, address, function, code | the module or a gate refused it | isException() |
/// | 0x0001 to 0xFFFF | a status word the device reported (wait()) | isDeviceError() |
///
/// A plain value: copy it freely, between threads too.
class VYCORE_EXPORT ModuleStatus
{
public:
    /// Communication errors; equal to the negative results of ModbusClient::talk().
    enum ErrorCode : int {
        NoError = 0, ///< Success.
        /// Replies came, but none provably answered the request (bad check, wrong address or
        /// function, another request's reply, wrong data size), or a line that would not fall
        /// quiet.
        InvalidReply = int(0x80000000u),
        Timeout = int(0x80000001u), ///< No reply in any attempt.
        WriteError = int(0x80000002u), ///< The request could not be written, even after reopening.
        NotOpen = int(0x80000003u) ///< No client, no driver, or a driver that is not open.
    };

    /// A status of \a code; success by default.
    ModuleStatus(ErrorCode code = NoError)
        : m_data(code)
    { }
    /// A status of any kind from its 32-bit value (see the table above).
    ModuleStatus(int value)
        : m_data(value)
    { }

    /// True on success, so `if (status)` tests for success. Compare kinds through data().
    operator bool() const { return m_data == 0; }
    /// True on any failure.
    bool operator!() const { return m_data != 0; }

    /// The 32-bit value (see the table above).
    int data() const { return m_data; }

    /// Whether the value is one of the negative ErrorCode values.
    bool isCommunicationError() const { return m_data < 0; }
    /// Whether the value is an exception (0x7F in the top byte).
    bool isException() const { return (quint32(m_data) >> 24) == 0x7F; }
    /// Whether the value is a nonzero 16-bit device status word.
    bool isDeviceError() const { return (quint32(m_data) >> 16) == 0 && (m_data & 0xFFFF) != 0; }
    /// Whether this is the busy word 0xFFFF: a bounded AbstractDeviceModule::wait() ended with
    /// the module still busy. Also a device error.
    bool isBusy() const { return m_data == 0xFFFF; }

    /// The address of the module or gate that sent the exception (valid for isException()).
    quint8 exceptionAddress() const { return quint8(quint32(m_data) >> 16); }
    /// The function byte of the exception reply (the request's function code with 0x80 set).
    quint8 exceptionCommand() const { return quint8(quint32(m_data) >> 8); }
    /// The exception code (e.g. 0x02 illegal address, 0x0B gateway target failed to respond).
    quint8 exceptionCode() const { return quint8(m_data); }

    /// Makes this an exception status of \a address, function byte \a command and \a code.
    void setException(quint8 address, quint8 command, quint8 code);
    /// Address, function byte and code from the first three bytes of \a reply; missing bytes
    /// count as 0.
    void setException(const QByteArray &reply);

    /// The status of a ModbusClient::talk() result: its ErrorCode when negative, else success.
    static ModuleStatus fromTalkResult(int result);
    /// Sets the status from a ModbusClient::talk() result as fromTalkResult() does and returns
    /// whether it was a success.
    bool setTalkResult(int result);

private:
    int m_data;
};

} // namespace Modbus

Q_DECLARE_TYPEINFO(Modbus::ModuleStatus, Q_PRIMITIVE_TYPE);
Q_DECLARE_METATYPE(Modbus::ModuleStatus)

#endif // MODULESTATUS_H
