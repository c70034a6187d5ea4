#ifndef VYBENCH_CLIENTS_H
#define VYBENCH_CLIENTS_H

// The device benchmarks' one exchange, a read of the two holding registers at 0x0010 of
// module 1 checked against the values every far end holds (0x1234, 0xABCD), as each client
// makes it: the library's module, and the two peers, connected to a serial line at 115200 baud
// with a 1 s response timeout (each only where its package was found).

#include "abstractdevicemodule.h"
#include "modulestatus.h"

#include <QString>

namespace bench {

inline bool libraryReadTwo(const Modbus::AbstractDeviceModule &module)
{
    unsigned char words[4] = {};
    Modbus::ModuleStatus status;
    return module.readWord(0x10, 2, words, &status) == 2 && status && words[0] == 0x12
        && words[1] == 0x34 && words[2] == 0xAB && words[3] == 0xCD;
}

} // namespace bench

#ifdef VYBENCH_HAVE_LIBMODBUS
#include <modbus.h>

namespace bench {

// nullptr when the line cannot be opened.
inline modbus_t *connectLibmodbus(const QString &path)
{
    modbus_t *ctx = modbus_new_rtu(path.toLocal8Bit().constData(), 115200, 'N', 8, 1);
    if (ctx && modbus_set_slave(ctx, 1) == 0 && modbus_connect(ctx) == 0) {
        modbus_set_response_timeout(ctx, 1, 0);
        return ctx;
    }
    if (ctx)
        modbus_free(ctx);
    return nullptr;
}

inline bool libmodbusReadTwo(modbus_t *ctx)
{
    uint16_t regs[2] = {};
    return modbus_read_registers(ctx, 0x10, 2, regs) == 2 && regs[0] == 0x1234 && regs[1] == 0xABCD;
}

} // namespace bench
#endif

#ifdef VYBENCH_HAVE_QTSERIALBUS
#include <QEventLoop>
#include <QModbusDataUnit>
#include <QModbusReply>
#include <QSerialPort>
#include <QVariant>
#include <QtGlobal>
#if QT_VERSION >= QT_VERSION_CHECK(6, 2, 0)
#include <QModbusRtuSerialClient>
#else
#include <QModbusRtuSerialMaster>
#endif

namespace bench {

// Qt's RTU client, by the name its Qt gives it (renamed in Qt 6.2).
#if QT_VERSION >= QT_VERSION_CHECK(6, 2, 0)
using QtModbusClient = QModbusRtuSerialClient;
#else
using QtModbusClient = QModbusRtuSerialMaster;
#endif

inline bool connectQtModbus(QtModbusClient &master, const QString &path)
{
    master.setConnectionParameter(QModbusDevice::SerialPortNameParameter, path);
    master.setConnectionParameter(QModbusDevice::SerialBaudRateParameter, QSerialPort::Baud115200);
    master.setTimeout(1000);
    return master.connectDevice();
}

// Waits for the reply in the given event loop, as an application's event loop would.
inline bool qtModbusReadTwo(QtModbusClient &master, QEventLoop &loop)
{
    QModbusReply *reply =
        master.sendReadRequest(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, 0x10, 2), 1);
    if (!reply)
        return false;
    if (!reply->isFinished()) {
        QObject::connect(reply, &QModbusReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
    }
    const QModbusDataUnit unit = reply->result();
    const bool ok = reply->error() == QModbusDevice::NoError && unit.valueCount() == 2
        && unit.value(0) == 0x1234 && unit.value(1) == 0xABCD;
    delete reply;
    return ok;
}

} // namespace bench
#endif

#endif // VYBENCH_CLIENTS_H
