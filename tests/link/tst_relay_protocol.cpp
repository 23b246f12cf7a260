// The relay board's frames and the reading of received blocks, as tables of hex fixtures.
#include "link/RelayProtocol.h"

#include <QTest>

using namespace boardlink;

namespace
{
QByteArray hex(const char *h)
{
    return QByteArray::fromHex(h);
}

// The relay marks a reply sets, as twelve characters for relays 1..12: '1' on, '0' off, '.'
// untouched.
QString relayMarks(const ReplyEffect &e)
{
    // Relays count from 1 and the string from 0, so relay 12 fills the last place. A relay named
    // twice would show its later state.
    QString marks(kRelayCount, u'.');
    for (const auto &[relay, on] : e.relays)
        marks[relay - 1] = on ? u'1' : u'0';
    return marks;
}

// Turns the three cases into text: "1" for on, "0" for off and an empty string for a mark the
// reply does not touch.
QString optionalMark(const std::optional<bool> &m)
{
    return m ? (*m ? "1" : "0") : QString();
}
} // namespace

// These tests need no board, socket or control: they call the protocol functions directly and
// compare the results with the rows of the matching _data function. A received block passes
// through decodeReply() and then effectOf(), whose result is flattened into strings and numbers so
// that one row can state everything a reply changes and everything it leaves alone.
class tst_relay_protocol : public QObject
{
    Q_OBJECT
  private slots:
    void frames_data();
    void frames();
    void replies_data();
    void replies();
    void statusReplySetsRelays9To12First();
    void byteToHex_data();
    void byteToHex();
    void echo_data();
    void echo();
    void voltageCaption();
};

void tst_relay_protocol::frames_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("relay 1") << switchFrame(1) << hex("0301");
    // The relay number is sent as one binary byte, so relay 10 is 0A and not the digits 1 and 0.
    QTest::newRow("relay 10") << switchFrame(10) << hex("030a");
    QTest::newRow("relay 12") << switchFrame(12) << hex("030c");
    QTest::newRow("Normal off") << normalOffFrame() << hex("04");
    QTest::newRow("Normal on") << normalOnFrame() << hex("05");
    QTest::newRow("Bypass") << bypassFrame() << hex("7c");
    QTest::newRow("relay count query") << countQueryFrame() << hex("7e");
    QTest::newRow("status query") << statusQueryFrame() << hex("0a");
}

void tst_relay_protocol::frames()
{
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, expected);
    QCOMPARE(frame, expected);
}

void tst_relay_protocol::replies_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QString>("relays"); // relays 1..12
    QTest::addColumn<QString>("normal"); // "" untouched
    QTest::addColumn<QString>("bypass");
    // -1 cannot be mistaken for a real value: volts run from 0 to 65535 and the count from 0 to
    // 255.
    QTest::addColumn<int>("volts"); // -1 untouched
    QTest::addColumn<int>("count"); // -1 untouched

    const QString none = QStringLiteral("............");
    // clang-format off
    QTest::newRow("8A 05 00: relays 1 and 3 on, the rest off") << hex("8a0500") << "101000000000" << "" << "" << -1 << -1;
    // The first data byte covers relays 1 to 8. Without the second one, relays 9 to 12 stay
    // untouched and are not set to off.
    QTest::newRow("8A 05: relays 1..8 only") << hex("8a05") << "10100000...." << "" << "" << -1 << -1;
    QTest::newRow("8A FF 0F: all on") << hex("8aff0f") << "111111111111" << "" << "" << -1 << -1;
    // Only the low four bits of the second byte stand for relays, 9 to 12.
    QTest::newRow("8A FF FF: bits 4..7 of B2 unread") << hex("8affff") << "111111111111" << "" << "" << -1 << -1;
    // Bit 3 of the second byte is relay 12; the FF after it has no effect.
    QTest::newRow("8A 00 08 extra bytes unread") << hex("8a000800ff") << "000000000001" << "" << "" << -1 << -1;
    QTest::newRow("8A alone: nothing") << hex("8a") << none << "" << "" << -1 << -1;
    QTest::newRow("83 0C 01: relay 12 on") << hex("830c01") << "...........1" << "" << "" << -1 << -1;
    QTest::newRow("83 0C 00: relay 12 off") << hex("830c00") << "...........0" << "" << "" << -1 << -1;
    // Only state 01 means on.
    QTest::newRow("83 0C 02: any other state is off") << hex("830c02") << "...........0" << "" << "" << -1 << -1;
    QTest::newRow("83 01 01") << hex("830101") << "1..........." << "" << "" << -1 << -1;
    QTest::newRow("83 0D 01: no relay 13") << hex("830d01") << none << "" << "" << -1 << -1;
    QTest::newRow("83 00 01: no relay 0") << hex("830001") << none << "" << "" << -1 << -1;
    QTest::newRow("83 0C without state") << hex("830c") << none << "" << "" << -1 << -1;
    QTest::newRow("84 00: all off, Normal off") << hex("8400") << "000000000000" << "0" << "" << -1 << -1;
    // 84 takes effect only with 00 after it, and 85 below only with 01.
    QTest::newRow("84 01: ignored") << hex("8401") << none << "" << "" << -1 << -1;
    QTest::newRow("84 alone: ignored") << hex("84") << none << "" << "" << -1 << -1;
    QTest::newRow("85 01: all on, Normal on") << hex("8501") << "111111111111" << "1" << "" << -1 << -1;
    QTest::newRow("85 00: ignored") << hex("8500") << none << "" << "" << -1 << -1;
    QTest::newRow("85 alone: ignored") << hex("85") << none << "" << "" << -1 << -1;
    QTest::newRow("FB: Bypass off") << hex("fb") << none << "" << "0" << -1 << -1;
    QTest::newRow("FC: Bypass on") << hex("fc") << none << "" << "1" << -1 << -1;
    QTest::newRow("FB 00: extra byte unread") << hex("fb00") << none << "" << "0" << -1 << -1;
    // The high byte comes first: 00 DC is 0 times 256 plus 220.
    QTest::newRow("FD 00 DC: 220 V") << hex("fd00dc") << none << "" << "" << 220 << -1;
    QTest::newRow("FD 00 0C: 12 V") << hex("fd000c") << none << "" << "" << 12 << -1;
    QTest::newRow("FD 80 00: unsigned") << hex("fd8000") << none << "" << "" << 32768 << -1;
    QTest::newRow("FD FF FF") << hex("fdffff") << none << "" << "" << 65535 << -1;
    // FD needs exactly three bytes, whereas 8A and FB accept extra ones.
    QTest::newRow("FD 00 DC 00: not exactly 3 bytes") << hex("fd00dc00") << none << "" << "" << -1 << -1;
    QTest::newRow("FD 00: short") << hex("fd00") << none << "" << "" << -1 << -1;
    QTest::newRow("8A 01 00 FD 00 0C: first reply only") << hex("8a0100fd000c") << "100000000000" << "" << "" << -1 << -1;
    QTest::newRow("FE 08") << hex("fe08") << none << "" << "" << -1 << 8;
    // A count of 0 is a real value and has to stay distinct from no count at all, which the row
    // for FE alone covers.
    QTest::newRow("FE 00") << hex("fe00") << none << "" << "" << -1 << 0;
    QTest::newRow("FE FF") << hex("feff") << none << "" << "" << -1 << 255;
    QTest::newRow("FE alone: ignored") << hex("fe") << none << "" << "" << -1 << -1;
    QTest::newRow("unknown code") << hex("7e0c") << none << "" << "" << -1 << -1;
    QTest::newRow("a command echoed back") << hex("0301") << none << "" << "" << -1 << -1;
    QTest::newRow("empty block") << QByteArray() << none << "" << "" << -1 << -1;
    // clang-format on
}

void tst_relay_protocol::replies()
{
    QFETCH(QByteArray, block);
    QFETCH(QString, relays);
    QFETCH(QString, normal);
    QFETCH(QString, bypass);
    QFETCH(int, volts);
    QFETCH(int, count);

    // Decoding and effect are tested together, so a failing row can have its cause in either step.
    const ReplyEffect e = effectOf(decodeReply(block));
    QCOMPARE(relayMarks(e), relays);
    QCOMPARE(optionalMark(e.normal), normal);
    QCOMPARE(optionalMark(e.bypass), bypass);
    // The value is widened to int so that it shares a type with the -1 used for an untouched
    // field.
    QCOMPARE(e.volts ? int(*e.volts) : -1, volts);
    QCOMPARE(e.relayCount ? int(*e.relayCount) : -1, count);
}

void tst_relay_protocol::statusReplySetsRelays9To12First()
{
    // The order in which the images change: 9..12 from B2, then 1..8 from B1.
    const ReplyEffect e = effectOf(decodeReply(hex("8a0100")));
    // relayMarks() loses the order of the steps, so the relay numbers are collected here as they
    // come.
    QList<int> order;
    for (const auto &step : e.relays)
        order.append(step.first);
    QCOMPARE(order, (QList<int>{9, 10, 11, 12, 1, 2, 3, 4, 5, 6, 7, 8}));
}

void tst_relay_protocol::byteToHex_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("expected");
    QTest::newRow("10") << 10 << 2 << "0A";
    QTest::newRow("131") << 131 << 2 << "83";
    QTest::newRow("0") << 0 << 2 << "00";
    QTest::newRow("255") << 255 << 2 << "FF";
    QTest::newRow("width 1") << 5 << 1 << "5";
    // The width is a minimum: shorter numbers are padded with zeros, longer ones are not cut.
    QTest::newRow("longer than width") << 255 << 1 << "FF";
    QTest::newRow("width 4") << 1 << 4 << "0001";
}

void tst_relay_protocol::byteToHex()
{
    QFETCH(int, value);
    QFETCH(int, width);
    QFETCH(QString, expected);
    QCOMPARE(ByteToHex(value, width), expected);
}

void tst_relay_protocol::echo_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QString>("expected");
    QTest::newRow("status") << hex("8a0500") << " 0x8A 0x05 0x00";
    // The echo shows the block as received, even where the decoder ignores it, with a space in
    // front of each byte including the first.
    QTest::newRow("every byte, also unread ones") << hex("fd000c00") << " 0xFD 0x00 0x0C 0x00";
    QTest::newRow("one byte") << hex("fb") << " 0xFB";
    QTest::newRow("empty") << QByteArray() << "";
}

void tst_relay_protocol::echo()
{
    QFETCH(QByteArray, block);
    QFETCH(QString, expected);
    QCOMPARE(echoText(block), expected);
}

void tst_relay_protocol::voltageCaption()
{
    // The namespace has to be written out, because inside this class the plain name finds the test
    // method voltageCaption() instead.
    QCOMPARE(boardlink::voltageCaption(220), QStringLiteral("Voltage: 220 V"));
    QCOMPARE(boardlink::voltageCaption(0), QStringLiteral("Voltage: 0 V"));
    QCOMPARE(boardlink::voltageCaption(65535), QStringLiteral("Voltage: 65535 V"));
}

// This main creates no GUI application, so tests added here must not use widgets or pixmaps.
QTEST_GUILESS_MAIN(tst_relay_protocol)
#include "tst_relay_protocol.moc"
