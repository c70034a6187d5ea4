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
    void fromTalkResult_data();
    void fromTalkResult();
    void setTalkResult_data();
    void setTalkResult();
    void copies();
};

void tst_ModuleStatus::kinds_data()
{
    QTest::addColumn<ModuleStatus>("status");
    QTest::addColumn<int>("data");
    QTest::addColumn<bool>("success");
    QTest::addColumn<bool>("communication");
    QTest::addColumn<bool>("exception");
    QTest::addColumn<bool>("device");

    QTest::newRow("default") << ModuleStatus() << 0 << true << false << false << false;
    QTest::newRow("NoError") << ModuleStatus(ModuleStatus::NoError) << 0 << true << false << false
                             << false;
    QTest::newRow("InvalidReply") << ModuleStatus(ModuleStatus::InvalidReply) << int(0x80000000u)
                                  << false << true << false << false;
    QTest::newRow("Timeout") << ModuleStatus(ModuleStatus::Timeout) << int(0x80000001u) << false
                             << true << false << false;
    QTest::newRow("WriteError") << ModuleStatus(ModuleStatus::WriteError) << int(0x80000002u)
                                << false << true << false << false;
    QTest::newRow("NotOpen") << ModuleStatus(ModuleStatus::NotOpen) << int(0x80000003u) << false
                             << true << false << false;
    QTest::newRow("-1") << ModuleStatus(-1) << -1 << false << true << false << false;
    QTest::newRow("0x7F058302") << ModuleStatus(0x7F058302) << 0x7F058302 << false << false << true
                                << false;
    QTest::newRow("0x7F000000") << ModuleStatus(0x7F000000) << 0x7F000000 << false << false << true
                                << false;
    QTest::newRow("device 3") << ModuleStatus(3) << 3 << false << false << false << true;
    QTest::newRow("device 0xFFFF")
        << ModuleStatus(0xFFFF) << 0xFFFF << false << false << false << true;
    QTest::newRow("0x10000: none")
        << ModuleStatus(0x10000) << 0x10000 << false << false << false << false;
    QTest::newRow("0x7E000001: none")
        << ModuleStatus(0x7E000001) << 0x7E000001 << false << false << false << false;
}

void tst_ModuleStatus::kinds()
{
    QFETCH(ModuleStatus, status);
    QFETCH(int, data);
    QFETCH(bool, success);
    QFETCH(bool, communication);
    QFETCH(bool, exception);
    QFETCH(bool, device);

    QCOMPARE(status.data(), data);
    QCOMPARE(bool(status), success);
    QCOMPARE(!status, !success);
    QCOMPARE(status.isCommunicationError(), communication);
    QCOMPARE(status.isException(), exception);
    QCOMPARE(status.isDeviceError(), device);
    // `if (status)` is the success test.
    bool taken = false;
    if (status)
        taken = true;
    QCOMPARE(taken, success);
}

void tst_ModuleStatus::setException()
{
    ModuleStatus status;
    status.setException(5, 0x83, 2);
    QCOMPARE(status.data(), 0x7F058302);
    QVERIFY(status.isException());
    QVERIFY(!status.isCommunicationError());
    QVERIFY(!status.isDeviceError());
    QCOMPARE(status.exceptionAddress(), quint8(5));
    QCOMPARE(status.exceptionCommand(), quint8(0x83));
    QCOMPARE(status.exceptionCode(), quint8(2));
    QVERIFY(!status);

    status.setException(0xFF, 0xFF, 0xFF);
    QCOMPARE(status.data(), 0x7FFFFFFF);
    QCOMPARE(status.exceptionAddress(), quint8(0xFF));
}

void tst_ModuleStatus::setExceptionFromReply_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("data");
    QTest::newRow("05 83 02") << QByteArray::fromHex("058302") << 0x7F058302;
    QTest::newRow("05 AB") << QByteArray::fromHex("05ab") << 0x7F05AB00;
    QTest::newRow("07") << QByteArray::fromHex("07") << 0x7F070000;
    QTest::newRow("empty") << QByteArray() << 0x7F000000;
    QTest::newRow("07 83 02 FF (longer)") << QByteArray::fromHex("078302ff") << 0x7F078302;
}

void tst_ModuleStatus::setExceptionFromReply()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, data);
    ModuleStatus status(ModuleStatus::Timeout);
    status.setException(reply);
    QCOMPARE(status.data(), data);
    QVERIFY(status.isException());
}

void tst_ModuleStatus::fromTalkResult_data()
{
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("data");
    QTest::newRow("7") << 7 << 0;
    QTest::newRow("0") << 0 << 0;
    QTest::newRow("Timeout") << int(0x80000001u) << int(ModuleStatus::Timeout);
    QTest::newRow("InvalidReply") << int(0x80000000u) << int(ModuleStatus::InvalidReply);
}

void tst_ModuleStatus::fromTalkResult()
{
    QFETCH(int, result);
    QFETCH(int, data);
    QCOMPARE(ModuleStatus::fromTalkResult(result).data(), data);
}

void tst_ModuleStatus::setTalkResult_data()
{
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("returned");
    QTest::addColumn<int>("data");
    QTest::newRow("12") << 12 << true << 0;
    QTest::newRow("0") << 0 << true << 0;
    QTest::newRow("InvalidReply") << int(0x80000000u) << false << int(ModuleStatus::InvalidReply);
    QTest::newRow("NotOpen") << int(0x80000003u) << false << int(ModuleStatus::NotOpen);
}

void tst_ModuleStatus::setTalkResult()
{
    QFETCH(int, result);
    QFETCH(bool, returned);
    QFETCH(int, data);
    ModuleStatus status(0x7F058302); // overwritten either way
    QCOMPARE(status.setTalkResult(result), returned);
    QCOMPARE(status.data(), data);
}

void tst_ModuleStatus::copies()
{
    const ModuleStatus original(ModuleStatus::WriteError);
    ModuleStatus copy(original);
    QCOMPARE(copy.data(), int(0x80000002u));
    ModuleStatus assigned;
    assigned = original;
    QCOMPARE(assigned.data(), int(0x80000002u));
}

QTEST_GUILESS_MAIN(tst_ModuleStatus)
#include "tst_modulestatus.moc"
