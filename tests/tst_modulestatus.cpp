/*
 * Tests ModuleStatus as a single int code. 0 means success. 0x80000000 and up are communication
 * errors, values with the top byte 0x7F are exceptions laid out as 0x7F, address, command, code,
 * and 1..0xFFFF are device errors. Other values, such as 0x10000 or 0x7E000001, fall into none of
 * these kinds. The tests also cover building an exception from a reply and turning a talk() result
 * into a status.
 */
#include <QtTest>

#include "modulestatus.h"

using Modbus::ModuleStatus;

class tst_ModuleStatus : public QObject
{
    Q_OBJECT

private slots:
    void kinds_data();
    void kinds();
    void setException();
    void setExceptionFromReply_data();
    void setExceptionFromReply();
    void talkResults_data();
    void talkResults();
};

// Each row gives a raw code and which of the four kinds it must report; at most one kind is true
// per row.
void tst_ModuleStatus::kinds_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("success");
    QTest::addColumn<bool>("communication");
    QTest::addColumn<bool>("exception");
    QTest::addColumn<bool>("device");

    QTest::newRow("0") << 0 << true << false << false << false;
    // The top bit marks a communication error whatever the lower bits are.
    QTest::newRow("0x80000000 InvalidReply") << int(0x80000000u) << false << true << false << false;
    QTest::newRow("0x80000001 Timeout") << int(0x80000001u) << false << true << false << false;
    QTest::newRow("0x80000003 NotOpen") << int(0x80000003u) << false << true << false << false;
    // The top byte 0x7F marks an exception, even when address, command and code are all zero.
    QTest::newRow("0x7F058302") << 0x7F058302 << false << false << true << false;
    QTest::newRow("0x7F000000") << 0x7F000000 << false << false << true << false;
    // A device error is any code from 1 up to 0xFFFF.
    QTest::newRow("3") << 3 << false << false << false << true;
    QTest::newRow("0xFFFF") << 0xFFFF << false << false << false << true;
    // Values just outside those bands must report no kind at all.
    QTest::newRow("0x10000: none") << 0x10000 << false << false << false << false;
    QTest::newRow("0x7E000001: none") << 0x7E000001 << false << false << false << false;
}

void tst_ModuleStatus::kinds()
{
    QFETCH(int, value);
    QFETCH(bool, success);
    QFETCH(bool, communication);
    QFETCH(bool, exception);
    QFETCH(bool, device);

    // The code is stored unchanged: data() returns it as given, and a copy keeps it.
    const ModuleStatus status(value);
    QCOMPARE(status.data(), value);
    QCOMPARE(bool(status), success);
    QCOMPARE(!status, !success);
    QCOMPARE(status.isCommunicationError(), communication);
    QCOMPARE(status.isException(), exception);
    QCOMPARE(status.isDeviceError(), device);

    const ModuleStatus copy = status;
    QCOMPARE(copy.data(), value);
}

// A default status is NoError, which is 0. setException(5, 0x83, 2) packs the three values as
// bytes below 0x7F, giving 0x7F058302.
void tst_ModuleStatus::setException()
{
    ModuleStatus status;
    QVERIFY(status);
    QCOMPARE(status.data(), int(ModuleStatus::NoError));
    status.setException(5, 0x83, 2);
    QCOMPARE(status.data(), 0x7F058302);
    QVERIFY(status.isException());
    QVERIFY(!status);
    QCOMPARE(int(status.exceptionAddress()), 5);
    QCOMPARE(int(status.exceptionCommand()), 0x83);
    QCOMPARE(int(status.exceptionCode()), 2);

    const ModuleStatus timeout(ModuleStatus::Timeout);
    QCOMPARE(timeout.data(), int(0x80000001u));
    QVERIFY(!timeout);
}

// Reply bytes are taken in order as address, command and code. Missing bytes count as 0, and bytes
// past the third are ignored.
void tst_ModuleStatus::setExceptionFromReply_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("expected");

    QTest::newRow("05 AB 0B") << QByteArray::fromHex("05AB0B") << 0x7F05AB0B;
    QTest::newRow("05 AB 0B 99: extra byte ignored")
        << QByteArray::fromHex("05AB0B99") << 0x7F05AB0B;
    QTest::newRow("05 AB: code 0") << QByteArray::fromHex("05AB") << 0x7F05AB00;
    QTest::newRow("05") << QByteArray::fromHex("05") << 0x7F050000;
    // Even an empty reply yields an exception code, 0x7F000000.
    QTest::newRow("empty") << QByteArray() << 0x7F000000;
}

void tst_ModuleStatus::setExceptionFromReply()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, expected);
    ModuleStatus status;
    status.setException(reply);
    QCOMPARE(status.data(), expected);
    QVERIFY(status.isException());
}

// A non-negative talk() result counts as success and becomes 0; a negative one is kept as the
// status code.
void tst_ModuleStatus::talkResults_data()
{
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("expected");
    QTest::addColumn<bool>("succeeded");

    QTest::newRow("12") << 12 << 0 << true;
    QTest::newRow("7") << 7 << 0 << true;
    QTest::newRow("0") << 0 << 0 << true;
    QTest::newRow("0x80000000") << int(0x80000000u) << int(0x80000000u) << false;
    QTest::newRow("0x80000001") << int(0x80000001u) << int(0x80000001u) << false;
}

void tst_ModuleStatus::talkResults()
{
    QFETCH(int, result);
    QFETCH(int, expected);
    QFETCH(bool, succeeded);

    QCOMPARE(ModuleStatus::fromTalkResult(result).data(), expected);
    // The status starts out as an exception, so the test shows that setTalkResult overwrites any
    // earlier status and returns whether the exchange succeeded.
    ModuleStatus status(0x7F010203);
    QCOMPARE(status.setTalkResult(result), succeeded);
    QCOMPARE(status.data(), expected);
}

QTEST_GUILESS_MAIN(tst_ModuleStatus)
#include "tst_modulestatus.moc"
