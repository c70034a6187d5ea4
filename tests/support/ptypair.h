#ifndef PTYPAIR_H
#define PTYPAIR_H

#include <QByteArray>
#include <QString>

// A pseudo-terminal pair in raw mode. The slave path opens like any serial port; the test
// plays the device on the master side.
class PtyPair
{
public:
    PtyPair();
    ~PtyPair();

    bool isValid() const { return m_master >= 0; }
    QString errorString() const { return m_error; }
    QString slavePath() const { return m_slavePath; }
    int masterFd() const { return m_master; }

    // Reads what is there, waiting at most timeoutMs for the first byte and then until
    // minBytes have arrived or the line stays silent for quietMs.
    QByteArray read(int minBytes, int timeoutMs = 2000, int quietMs = 20);
    bool write(const QByteArray &bytes);
    // Hangs the line up: the slave side's writes fail from now on, and its path goes away
    // once every slave descriptor is closed.
    void closeMaster();

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_slavePath;
    QString m_error;
};

#endif // PTYPAIR_H
