/*
 * Turns exception replies and ModbusClient::talk() results into ModuleStatus values; an exception
 * is packed into one int as 0x7F, address, function byte and code.
 */
#include "modulestatus.h"

namespace Modbus {

void ModuleStatus::setException(quint8 address, quint8 command, quint8 code)
{
    m_data = int(0x7F000000u | (quint32(address) << 16) | (quint32(command) << 8) | code);
}

void ModuleStatus::setException(const QByteArray &reply)
{
    const auto byteAt = [&reply](int i) { return i < reply.size() ? quint8(reply.at(i)) : 0; };
    setException(byteAt(0), byteAt(1), byteAt(2));
}

ModuleStatus ModuleStatus::fromTalkResult(int result)
{
    return ModuleStatus(result < 0 ? result : int(NoError));
}

bool ModuleStatus::setTalkResult(int result)
{
    // Any non-negative talk() result is a reply length, so it counts as success.
    m_data = result < 0 ? result : 0;
    return result >= 0;
}

} // namespace Modbus
