// The search request bytes, the reply decoder and the device list's row text.
#include "discovery/SearchProtocol.h"

#include <QTest>

using namespace discovery;

namespace
{
// A reply of `length` bytes: header, version bytes and name bytes as given, zeros elsewhere;
// parts that do not fit are cut off.
QByteArray reply(int length, quint8 low, quint8 high, const QByteArray &name)
{
    // Starts at 64 bytes or more so that the header, version and name writes below land inside the
    // array even for a 4-byte reply. The cut to `length` therefore has to come last.
    QByteArray d(std::max(length, 64), '\0');
    d.replace(0, 4, QByteArray::fromHex("ff240100"));
    d[kVersionLowByte] = char(low);
    d[kVersionHighByte] = char(high);
    // Overwrites as many bytes as the name has, so nothing behind it shifts. The name starts at
    // byte 19, so a 19-character name runs to byte 37, past the 16-byte field that ends at byte
    // 34.
    d.replace(kNameFirstByte, name.size(), name);
    d.truncate(length);
    return d;
}
} // namespace

class tst_searchprotocol : public QObject
{
    Q_OBJECT

  private slots:
    void request() { QCOMPARE(SearchRequest(), QByteArray::fromHex("ff010102")); }
    void parse_data();
    void parse();
    void mac_data();
    void mac();
    void rowTextJoinsWithTwoBlankSeparators_data();
    void rowTextJoinsWithTwoBlankSeparators();
};

// The version is the low byte plus 256 times the high byte, as decimal text: 0x02 and 0x01 give 2
// + 256 = "258". It has its own hasVersion column because a short reply is still accepted without
// one.
void tst_searchprotocol::parse_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("hasVersion");
    QTest::addColumn<QString>("version");

    const QByteArray lab("LAB-1");
    QTest::newRow("full reply") << reply(64, 0x02, 0x01, lab) << true << "LAB-1" << true << "258";
    QTest::newRow("version 65535")
        << reply(64, 0xFF, 0xFF, lab) << true << "LAB-1" << true << "65535";
    QTest::newRow("version 0") << reply(64, 0, 0, lab) << true << "LAB-1" << true << "0";
    QTest::newRow("zero inside the name is skipped")
        << reply(64, 1, 0, QByteArray::fromHex("4142004344")) << true << "ABCD" << true << "1";
    // The C sits in the 16th and last name byte, so a decoder that stopped at the first zero, or
    // at a run of zeros, would lose it.
    QTest::newRow("zeros everywhere in the name")
        << reply(64, 1, 0, QByteArray::fromHex("00410000000000420000000000000043")) << true << "ABC"
        << true << "1";
    QTest::newRow("16 zero name bytes")
        << reply(64, 1, 0, QByteArray(16, '\0')) << true << "" << true << "1";
    QTest::newRow("name uses all 16 bytes, byte 35 not read")
        << reply(64, 1, 0, QByteArray("0123456789ABCDEFXYZ")) << true << "0123456789ABCDEF" << true
        << "1";
    QTest::newRow("high name bytes are Latin-1 characters")
        << reply(64, 1, 0, QByteArray::fromHex("c4e9ff80")) << true
        << QString::fromLatin1("\xc4\xe9\xff\x80") << true << "1";
    // 19 bytes before the name plus 16 name bytes make 35, the shortest reply with a full name
    // field.
    QTest::newRow("exactly 35 bytes") << reply(35, 2, 1, lab) << true << "LAB-1" << true << "258";
    // Bytes 19 to 21 are what is left of the name, and a partial name is kept, not refused.
    QTest::newRow("name cut at byte 22") << reply(22, 2, 1, lab) << true << "LAB" << true << "258";
    QTest::newRow("18 bytes, no name") << reply(18, 2, 1, lab) << true << "" << true << "258";
    QTest::newRow("17 bytes, both version bytes")
        << reply(17, 2, 1, lab) << true << "" << true << "258";
    // The low version byte is byte 15 and the high one byte 16. Half a version counts as none: the
    // 16-byte row expects no version, not "2".
    QTest::newRow("16 bytes, only the low version byte")
        << reply(16, 2, 1, lab) << true << "" << false << "";
    QTest::newRow("header only") << QByteArray::fromHex("ff240100") << true << "" << false << "";
    // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
    // header. 0x34 and 0x12 read as 0x1234 = 4660.
    QTest::newRow("oversized 64 KB")
        << reply(65507, 0x34, 0x12, lab) << true << "LAB-1" << true << "4660";

    // Not replies.
    QTest::newRow("empty") << QByteArray() << false << "" << false << "";
    QTest::newRow("3 header bytes") << QByteArray::fromHex("ff2401") << false << "" << false << "";
    QTest::newRow("a search request")
        << QByteArray::fromHex("ff010102") << false << "" << false << "";
    // The other 60 bytes are those of a good reply, so nothing but the header can cause the
    // refusal.
    QTest::newRow("wrong last header byte")
        << QByteArray::fromHex("ff240101") + reply(64, 2, 1, lab).mid(4) << false << "" << false
        << "";
    QTest::newRow("header not at the start")
        << QByteArray::fromHex("00ff240100") << false << "" << false << "";
    QTest::newRow("64 KB of 0xFF") << QByteArray(65536, char(0xFF)) << false << "" << false << "";
}

void tst_searchprotocol::parse()
{
    QFETCH(QByteArray, datagram);
    QFETCH(bool, accepted);
    QFETCH(QString, name);
    QFETCH(bool, hasVersion);
    QFETCH(QString, version);

    const std::optional<SearchReply> r = parseSearchReply(datagram);
    QCOMPARE(r.has_value(), accepted);
    // A refused datagram has no fields to compare. The check above has already failed the row if
    // the refusal was not expected.
    if (!r) return;
    QCOMPARE(r->name, name);
    QCOMPARE(r->version.has_value(), hasVersion);
    // The version is dereferenced only where the row expects one, and the line above has then
    // proved that it is there.
    if (hasVersion) QCOMPARE(*r->version, version);
}

void tst_searchprotocol::mac_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QString>("mac");
    const QByteArray lab = "LAB-1";
    // Writes the address into a full 64-byte reply before cutting it. The six bytes are bytes 8 to
    // 13, so 14 bytes hold the address and 13 lose its last byte, which leaves no address at all.
    auto withMac = [&lab](int length, const char *hex) {
        QByteArray d = reply(64, 2, 1, lab);
        d.replace(kMacFirstByte, kMacLength, QByteArray::fromHex(hex));
        d.truncate(length);
        return d;
    };
    QTest::newRow("full reply") << withMac(64, "02000A0B0C0D") << "02:00:0a:0b:0c:0d";
    QTest::newRow("14 bytes hold it") << withMac(14, "ACCF23000001") << "ac:cf:23:00:00:01";
    QTest::newRow("13 bytes cut it") << withMac(13, "ACCF23000001") << "";
    // All zeros and all FF are treated as no address, while the reply itself still has to parse.
    QTest::newRow("all zero") << withMac(64, "000000000000") << "";
    QTest::newRow("all FF") << withMac(64, "FFFFFFFFFFFF") << "";
}

void tst_searchprotocol::mac()
{
    QFETCH(QByteArray, datagram);
    QFETCH(QString, mac);
    const std::optional<SearchReply> r = parseSearchReply(datagram);
    // Every row is a valid reply, even the 13-byte one; a missing address must show as an empty
    // text, not as a refusal.
    QVERIFY(r);
    QCOMPARE(r->mac, mac);
}

void tst_searchprotocol::rowTextJoinsWithTwoBlankSeparators_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("row");
    QTest::newRow("all parts") << "LAB-1"
                               << "258"
                               << " 192.168.1.7  :  LAB-1  :  258";
    // Empty parts keep their separators, so two blanks on either side of the missing name leave
    // four between the colons.
    QTest::newRow("empty name") << ""
                                << "258"
                                << " 192.168.1.7  :    :  258";
    QTest::newRow("4-byte reply") << ""
                                  << ""
                                  << " 192.168.1.7  :    :  ";
}

void tst_searchprotocol::rowTextJoinsWithTwoBlankSeparators()
{
    QFETCH(QString, name);
    QFETCH(QString, version);
    QFETCH(QString, row);
    QCOMPARE(rowText(QStringLiteral("192.168.1.7"), name, version), row);
}

QTEST_GUILESS_MAIN(tst_searchprotocol)
#include "tst_searchprotocol.moc"
