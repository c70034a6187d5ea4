// A small run of the device layer: a module on path 1/5/7 (behind gates 1 and 5) is played by a
// loopback TCP responder on a thread of its own; the client opens a transport to it through
// DeviceDriver::create, reads two holding registers with one talk() and prints every frame.

#include "devicedriver.h"
#include "messagebuilder.h"
#include "modbusclient.h"
#include "vyglobal.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <cstdio>

namespace {

// Hex with a space between bytes, e.g. the bytes 0x01 0x03 print as "01 03".
QByteArray spaced(const QByteArray &bytes)
{
    return bytes.toHex(' ');
}

// Answers function 3 (read holding registers) for whatever module a routed request names,
// with register n holding 0x1000 + n, wrapping the reply in the request's routing prefixes.
class Responder : public QThread
{
public:
    // 0 while the server starts, the bound port once it listens, -1 if listening failed. main
    // polls it from another thread, hence the atomic.
    std::atomic<int> port{0};

protected:
    void run() override
    {
        QTcpServer server;
        if (!server.listen(QHostAddress::LocalHost)) {
            port = -1;
            return;
        }
        port = server.serverPort();
        if (!server.waitForNewConnection(10000))
            return;
        QTcpSocket *socket = server.nextPendingConnection();
        QByteArray request;
        // Serves one connection and one request, then returns. Ten seconds without new data ends
        // the thread with no reply sent.
        while (socket->waitForReadyRead(10000)) {
            request += socket->readAll();
            // A frame is taken as whole once its last two bytes are the CRC-16, high byte first,
            // of all the bytes before them. Fewer than 4 bytes are never checked.
            if (request.size() < 4)
                continue;
            const auto *b = reinterpret_cast<const uchar *>(request.constData());
            const int n = request.size();
            if (crc16(b, n - 2) != (b[n - 2] << 8 | b[n - 1]))
                continue; // not all of it yet
            socket->write(reply(request.left(n - 2)));
            socket->waitForBytesWritten(10000);
            return;
        }
    }

private:
    static QByteArray reply(const QByteArray &request)
    {
        // Byte 0 is the first module's address. Each 2B 0C <address> prefix after it is skipped,
        // so with two gates the PDU starts at index 7.
        int at = 1; // skip one 2B 0C <address> per gate
        while (at + 2 < request.size() && quint8(request.at(at)) == 0x2B
               && quint8(request.at(at + 1)) == 0x0C)
            at += 3;
        // The address and the routing prefixes are echoed unchanged, which lets the client strip
        // the same route from the reply.
        QByteArray out = request.left(at);
        const QByteArray pdu = request.mid(at);
        // A read is function 03 with a two-byte start and a two-byte count. Start 0x0010 and count
        // 2 give byte count 4 and the values 0x1010 and 0x1011.
        if (pdu.size() == 5 && pdu.at(0) == 0x03) {
            const int start = quint8(pdu.at(1)) << 8 | quint8(pdu.at(2));
            const int count = quint8(pdu.at(3)) << 8 | quint8(pdu.at(4));
            out.append(char(0x03)).append(char(2 * count));
            for (int i = 0; i < count; ++i) {
                const int value = 0x1000 + start + i;
                out.append(char(value >> 8)).append(char(value));
            }
        } else {
            // Any other PDU gets the function code with bit 0x80 set and exception code 01; an
            // empty PDU is answered as function 0.
            out.append(char((pdu.isEmpty() ? 0 : pdu.at(0)) | 0x80))
                .append(char(0x01)); // illegal function
        }
        // The reply's CRC is appended high byte first, the same way the request's CRC was checked.
        const quint16 check = crc16(out.constData(), out.size());
        return out.append(char(check >> 8)).append(char(check));
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    Responder responder;
    responder.start();
    // Waits until run() has set the port, or -1 if listening failed.
    while (responder.port == 0)
        QThread::msleep(1);
    if (responder.port < 0) {
        std::fprintf(stderr, "vyexample: cannot listen on 127.0.0.1\n");
        return 1;
    }

    const QUrl url(QStringLiteral("socks://127.0.0.1"));
    // create picks the transport from the URL's scheme. The host and port are then given
    // separately through setPortName.
    QScopedPointer<DeviceDriver> driver(DeviceDriver::create(url));
    driver->setUrl(url);
    driver->setPortName(QStringLiteral("127.0.0.1:%1").arg(responder.port.load()));
    std::printf("transport  %s, connecting to %s\n", qPrintable(url.toString()),
                qPrintable(driver->portName()));
    if (!driver->open()) {
        std::fprintf(stderr, "vyexample: open failed: %s\n", qPrintable(driver->errorString()));
        return 1;
    }

    // The three connections print every frame written and read, and every status change, while
    // talk() runs.
    ModbusClient client;
    client.setDriver(driver.data());
    QObject::connect(&client, &ModbusClient::messageWritten, [](const QByteArray &msg) {
        std::printf("written    %s\n", spaced(msg).constData());
    });
    QObject::connect(&client, &ModbusClient::messageRead, [](int status, const QByteArray &msg) {
        std::printf("read       %s  (status 0x%08x)\n", spaced(msg).constData(), unsigned(status));
    });
    QObject::connect(&client, &ModbusClient::statusCodeChanged,
                     [](int code, int channel, const QString &detail) {
                         std::printf("status     0x%08x on channel 0x%08x%s%s\n", unsigned(code),
                                     unsigned(channel), detail.isEmpty() ? "" : ": ",
                                     qPrintable(detail));
                     });

    MessageBuilder builder(QStringLiteral("1/5/7"));
    // Builds the request for 2 holding registers at 0x0010, routed to path 1/5/7.
    builder.readWord(0x0010, 2);
    std::printf("request    path %s, read 2 holding registers at 0x0010: %s\n",
                qPrintable(builder.path()), spaced(builder.buffer()).constData());

    // A negative result is a failure code. Joining the responder first ensures its thread has
    // ended, whatever the outcome.
    const int result = client.talk(builder);
    responder.wait();
    if (result < 0) {
        std::printf("result     failed, 0x%08x\n", unsigned(result));
        return 1;
    }
    // discardRoute strips the routing prefixes and returns how many it took off. The reply is used
    // only if that count matches the request's gates, it is no exception response, and its data
    // can be found and has the expected size.
    const int gates = builder.discardRoute();
    std::printf("result     %d bytes; %d routing prefixes stripped, reply %s\n", result, gates,
                spaced(builder.buffer()).constData());
    if (gates != builder.gateCount() || builder.isExceptionResponse() || !builder.seekToData()
        || !builder.checkDataSize()) {
        std::printf("result     the reply does not fit the request\n");
        return 1;
    }
    quint16 first = 0, second = 0;
    // Reads the two words in order; with this responder they are 0x1010 and 0x1011.
    builder >> first >> second;
    std::printf("registers  0x0010 = 0x%04x, 0x0011 = 0x%04x\n", first, second);
    return 0;
}
