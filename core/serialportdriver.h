#ifndef SERIALPORTDRIVER_H
#define SERIALPORTDRIVER_H

#include "devicedriver.h"

class QSerialPort;

/// Serial transport.
///
/// The port text is a url: its path names the port ("/dev/ttyUSB0"), an optional "baudrate"
/// query item sets the speed of both directions (115200 without it):
/// `"/dev/ttyUSB0?baudrate=9600"`. Further query items set the rest of the line, each left at
/// QSerialPort's default when absent (shown first):
///
/// | Item | Values |
/// |---|---|
/// | parity | none, even, odd, space, mark |
/// | databits | 8, 7, 6, 5 |
/// | stopbits | 1, 2 |
/// | flowcontrol | none, hardware (RTS/CTS), software (XON/XOFF) |
///
/// `"/dev/ttyUSB0?baudrate=9600&parity=even&stopbits=1"`. Values are case-insensitive; other
/// query items are ignored. A baudrate that is not a positive decimal number, or a value not
/// in the table, makes open() fail, with errorString() naming the value. The QSerialPort lives
/// in the driver's own thread; see DeviceDriver for threads and locking.
class VYCORE_EXPORT SerialPortDriver : public DeviceDriver
{
    Q_OBJECT

public:
    /// A closed driver without a port name.
    explicit SerialPortDriver(QObject *parent = nullptr);
    ~SerialPortDriver() override;

    /// Opens the port for reading and writing; false on failure (a bad baud rate, a missing
    /// port, a port in use by another program), with the reason in errorString().
    bool open() override;
    bool isOpen() const override;
    void close() override;
    /// The names of the system's serial ports.
    QStringList avaliablePorts() const override;
    /// The port's name, the url's path.
    QString portName() const override;
    /// Reads the port's name, speed and line settings from \a text (see the class
    /// description).
    void setPortName(const QString &text) override;
    void clear() override;
    /// The QSerialPort.
    QIODevice *device() const override;

private:
    friend class ExchangeLine; // decides when an exchange may use the descriptor
    QSerialPort *m_port;
    bool m_badAddress = false;
};

#endif // SERIALPORTDRIVER_H
