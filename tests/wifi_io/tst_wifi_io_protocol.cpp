// Tests of the Wi-Fi IO module's wire formats: discovery, commands and the two reply forms.
#include "WifiIoProtocol.h"

#include <QTest>

using namespace wifiio;

namespace
{

// Short names for the expected texts of the report rows. The switch has no default, so a compiler
// that warns about unhandled enumerators points here when Element grows.
QString elementName(Element e)
{
    switch (e) {
    case Element::Output1:
        return QStringLiteral("o1");
    case Element::Output2:
        return QStringLiteral("o2");
    case Element::Output3:
        return QStringLiteral("o3");
    case Element::Output4:
        return QStringLiteral("o4");
    case Element::Output5:
        return QStringLiteral("o5");
    case Element::Input1:
        return QStringLiteral("i1");
    case Element::Input2:
        return QStringLiteral("i2");
    }
    // Reached for a value outside the listed enumerators; the question mark then makes the row's
    // comparison fail visibly.
    return QStringLiteral("?");
}

// One line per decoded reply, so each table row states the whole expected result.
QString describe(const Reply &reply)
{
    // The reply holds one alternative at a time, so at most one of the two get_if() calls gives a
    // pointer; neither does for text that was not recognised, which ends as "none".
    if (const auto *ack = std::get_if<Acknowledgement>(&reply)) {
        // The five strings fill %1 to %5 in one call. The output number is an integer and needs a
        // second arg(), which takes the lowest marker left, %6.
        return QStringLiteral("ack pin=%1 value=%2 status=%3 %4 %5 out=%6")
            .arg(ack->pin, ack->value, ack->status,
                 ack->statusOk ? QStringLiteral("ok") : QStringLiteral("not-ok"),
                 ack->on ? QStringLiteral("on") : QStringLiteral("off"))
            .arg(ack->output);
    }
    // The states are listed in the order the parser delivers them, so the rows check that order as
    // well as the values.
    if (const auto *report = std::get_if<StateReport>(&reply)) {
        QStringList parts{QStringLiteral("report")};
        for (const ElementState &s : report->states)
            parts << elementName(s.element) + u'=' + (s.on ? u'1' : u'0');
        return parts.join(u' ');
    }
    return QStringLiteral("none");
}

} // namespace

// Table-driven tests of pure functions: each _data slot fills rows of input and expected result,
// and the slot of the same name runs once per row. No module or network is involved, and the slots
// share no state. Several slots are named after the function they test, which matters for how that
// function has to be called.
class tst_WifiIoProtocol : public QObject
{
    Q_OBJECT

  private slots:
    void parseReply_data();
    void parseReply();
    void replyTextKeepsOneCharacterPerByte();

    void discoveryTarget_data();
    void discoveryTarget();
    void discoveryEcho_data();
    void discoveryEcho();

    void commands_data();
    void commands();
    void allOffSequenceWalksTheOutputPins();

    void outputForPin_data();
    void outputForPin();
    void outputPinRoundTrip();

    void ipFromRow_data();
    void ipFromRow();
};

// Each row gives a received text and the line describe() must make of it. The number of blanks
// decides first: four make an acknowledgement, none together with a length of fourteen makes a
// state report, and the other combinations listed give "none".
void tst_WifiIoProtocol::parseReply_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    // Acknowledgements: exactly four blanks.
    QTest::newRow("output 2 on") << "GPIO 6 OUT 1 OK"
                                 << "ack pin=6 value=1 status=OK ok on out=2";
    QTest::newRow("output 1 off") << "GPIO 3 OUT 0 OK"
                                  << "ack pin=3 value=0 status=OK ok off out=1";
    QTest::newRow("pin 5 is output 3") << "GPIO 5 OUT 1 OK"
                                       << "ack pin=5 value=1 status=OK ok on out=3";
    QTest::newRow("pin 9 is output 5") << "GPIO 9 OUT 1 OK"
                                       << "ack pin=9 value=1 status=OK ok on out=5";
    // The value is compared as a number, so "01" and "1.0" count as one, while text that is not
    // wholly a number, such as "1x" below, counts as off.
    QTest::newRow("value 01 is one") << "GPIO 8 OUT 01 OK"
                                     << "ack pin=8 value=01 status=OK ok on out=4";
    QTest::newRow("value 1.0 is one") << "GPIO 8 OUT 1.0 OK"
                                      << "ack pin=8 value=1.0 status=OK ok on out=4";
    QTest::newRow("value 2 is off") << "GPIO 8 OUT 2 OK"
                                    << "ack pin=8 value=2 status=OK ok off out=4";
    QTest::newRow("value abc is off") << "GPIO 8 OUT abc OK"
                                      << "ack pin=8 value=abc status=OK ok off out=4";
    QTest::newRow("value 1x is off") << "GPIO 8 OUT 1x OK"
                                     << "ack pin=8 value=1x status=OK ok off out=4";
    // The two blanks after OUT enclose an empty field. The text still has four blanks, so it stays
    // an acknowledgement, with an empty value that means off.
    QTest::newRow("empty value is off") << "GPIO 8 OUT  OK"
                                        << "ack pin=8 value= status=OK ok off out=4";
    QTest::newRow("other command words not examined") << "SET 6 X 1 OK"
                                                      << "ack pin=6 value=1 status=OK ok on out=2";
    QTest::newRow("status ERROR only shown") << "GPIO 6 OUT 1 ERROR"
                                             << "ack pin=6 value=1 status=ERROR not-ok on out=2";
    QTest::newRow("status is case-sensitive") << "GPIO 6 OUT 1 ok"
                                              << "ack pin=6 value=1 status=ok not-ok on out=2";
    // Nothing is trimmed: the line break becomes part of the last field, and "OK\r\n" is not equal
    // to "OK".
    QTest::newRow("OK then line break only shown")
        << "GPIO 6 OUT 1 OK\r\n"
        << "ack pin=6 value=1 status=OK\r\n not-ok on out=2";
    QTest::newRow("unknown pin 4") << "GPIO 4 OUT 1 OK"
                                   << "ack pin=4 value=1 status=OK ok on out=0";
    QTest::newRow("unknown pin 7") << "GPIO 7 OUT 0 OK"
                                   << "ack pin=7 value=0 status=OK ok off out=0";
    QTest::newRow("pin 10 has no output") << "GPIO 10 OUT 1 OK"
                                          << "ack pin=10 value=1 status=OK ok on out=0";
    QTest::newRow("pin compared as text") << "GPIO 03 OUT 1 OK"
                                          << "ack pin=03 value=1 status=OK ok on out=0";
    // This text has the length of a state report, yet its four blanks make it an acknowledgement,
    // so length alone must not decide.
    QTest::newRow("14 characters with four blanks") << "GPI 3 OUT 1 OK"
                                                    << "ack pin=3 value=1 status=OK ok on out=1";

    // Wrong blank counts.
    QTest::newRow("two blanks in a row") << "GPIO  6 OUT 1 OK"
                                         << "none";
    QTest::newRow("three blanks") << "GPIO 6 OUT 1"
                                  << "none";
    QTest::newRow("one blank") << "GPIO READ"
                               << "none";
    // The blank in front makes five, just as the doubled blank in the row "two blanks in a row"
    // does.
    QTest::newRow("leading blank") << " GPIO 6 OUT 1 OK"
                                   << "none";
    QTest::newRow("empty") << ""
                           << "none";

    // State reports: fourteen characters, no blank; states at the odd positions.
    QTest::newRow("all zero: outputs off, inputs on")
        << "00000000000000"
        << "report o1=0 i2=1 o2=0 o3=0 o4=0 o5=0 i1=1";
    // Outputs are on for '1' but inputs are on for '0', which is why the two inputs read 0 here
    // and 1 in the row of zeros.
    QTest::newRow("all one: outputs on, inputs off") << "11111111111111"
                                                     << "report o1=1 i2=0 o2=1 o3=1 o4=1 o5=1 i1=0";
    // The odd positions 1, 3, 5, 7, 9, 11 and 13 carry o1, i2, o3, o2, o4, o5 and i1. Output 2
    // sits after output 3 in the text but comes before it in the result.
    QTest::newRow("position 7 is output 2") << "00000001000000"
                                            << "report o1=0 i2=1 o2=1 o3=0 o4=0 o5=0 i1=1";
    QTest::newRow("position 5 is output 3") << "00000100000000"
                                            << "report o1=0 i2=1 o2=0 o3=1 o4=0 o5=0 i1=1";
    QTest::newRow("position 3 is input 2") << "00010000000000"
                                           << "report o1=0 i2=0 o2=0 o3=0 o4=0 o5=0 i1=1";
    QTest::newRow("position 13 is input 1") << "00000000000001"
                                            << "report o1=0 i2=1 o2=0 o3=0 o4=0 o5=0 i1=0";
    // The odd positions read 1, 0, 0, 1, 1, 0, 1. That gives o1=1, i2=1 (a zero, inverted), o3=0,
    // o2=1, o4=1, o5=0 and i1=0 (a one, inverted).
    QTest::newRow("even positions not examined") << "A1B0C0D1E1F0G1"
                                                 << "report o1=1 i2=1 o2=1 o3=0 o4=1 o5=0 i1=0";
    // An output needs '1' and an input needs '0' to be on, so a '2' leaves both kinds off.
    QTest::newRow("other characters mean off") << "02020202020202"
                                               << "report o1=0 i2=0 o2=0 o3=0 o4=0 o5=0 i1=0";
    QTest::newRow("13 characters") << "0000000000000"
                                   << "none";
    QTest::newRow("15 characters") << "000000000000000"
                                   << "none";
    QTest::newRow("report then line break is 16") << "01010101010101\r\n"
                                                  << "none";
    QTest::newRow("14 with one blank inside") << "0000000 000000"
                                              << "none";

    // Several replies in one read form one text.
    QTest::newRow("ack then report: status not OK")
        << "GPIO 6 OUT 1 OK01010101010101"
        << "ack pin=6 value=1 status=OK01010101010101 not-ok on out=2";
    // The first field is not examined, so the report stuck to the front of "GPIO" is ignored and
    // the acknowledgement is read as usual.
    QTest::newRow("report then ack: last field OK") << "01010101010101GPIO 6 OUT 1 OK"
                                                    << "ack pin=6 value=1 status=OK ok on out=2";
    // Joined without a separator the two texts have eight blanks, which is neither form.
    QTest::newRow("two acks") << "GPIO 6 OUT 1 OKGPIO 3 OUT 1 OK"
                              << "none";
    QTest::newRow("two reports") << "0101010101010101010101010101"
                                 << "none";
}

void tst_WifiIoProtocol::parseReply()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);

    // The qualification is needed: inside this class the plain name finds the slot and hides the
    // function under test. The same holds for the other slots named after their function.
    const Reply reply = wifiio::parseReply(text);
    QCOMPARE(describe(reply), expected);
    // The status line shows the acknowledgement exactly as it came.
    if (const auto *ack = std::get_if<Acknowledgement>(&reply)) QCOMPARE(ack->text, text);
}

void tst_WifiIoProtocol::replyTextKeepsOneCharacterPerByte()
{
    // A byte that is not valid UTF-8 must not change the length a report is judged by.
    const QByteArray bytes = QByteArray::fromHex("ff31ff30ff30ff31ff31ff30ff31");
    // Fourteen bytes, with 0xff at each even position and the digits 1, 0, 0, 1, 1, 0, 1 at the
    // odd ones. Decoded as UTF-8, each 0xff would be an error and could be replaced or dropped,
    // moving the digits.
    QCOMPARE(bytes.size(), kStateReportLength);
    const QString text = replyText(bytes);
    QCOMPARE(text.size(), kStateReportLength);
    QCOMPARE(describe(wifiio::parseReply(text)),
             QStringLiteral("report o1=1 i2=1 o2=1 o3=0 o4=1 o5=0 i1=0"));
}

void tst_WifiIoProtocol::discoveryTarget_data()
{
    QTest::addColumn<QString>("localIp");
    QTest::addColumn<QString>("target");

    QTest::newRow("class C") << "192.168.1.23"
                             << "192.168.1.255";
    QTest::newRow("mask is ignored") << "10.0.3.7"
                                     << "10.0.3.255";
    QTest::newRow("module network") << "10.10.100.100"
                                    << "10.10.100.255";
    QTest::newRow("already .255") << "192.168.1.255"
                                  << "192.168.1.255";
    QTest::newRow("loopback") << "127.0.0.1"
                              << "127.0.0.255";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("three parts") << "192.168.1"
                                 << "";
    QTest::newRow("five parts") << "192.168.1.2.3"
                                << "";
    QTest::newRow("trailing dot") << "192.168.1."
                                  << "";
    QTest::newRow("letters") << "a.b.c.d"
                             << "";
    QTest::newRow("part over 255") << "192.168.256.1"
                                   << "";
    QTest::newRow("blank") << " 192.168.1.2"
                           << "";
    QTest::newRow("IPv6") << "fe80::1"
                          << "";
}

void tst_WifiIoProtocol::discoveryTarget()
{
    QFETCH(QString, localIp);
    QFETCH(QString, target);
    QCOMPARE(wifiio::discoveryTarget(localIp), target);
}

// The comparison is exact over the whole datagram: a line end, another case or one byte less makes
// it something else than the program's own request.
void tst_WifiIoProtocol::discoveryEcho_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("own");

    QTest::newRow("own request") << QByteArray("HF-A11ASSISTHREAD") << true;
    QTest::newRow("module reply") << QByteArray("10.10.100.254,ACCF23A1B2C3,HF-LPT100") << false;
    QTest::newRow("request with line end") << QByteArray("HF-A11ASSISTHREAD\r\n") << false;
    QTest::newRow("lower case") << QByteArray("hf-a11assisthread") << false;
    QTest::newRow("prefix") << QByteArray("HF-A11ASSISTHREA") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void tst_WifiIoProtocol::discoveryEcho()
{
    QFETCH(QByteArray, datagram);
    QFETCH(bool, own);
    QCOMPARE(isOwnDiscoveryEcho(datagram), own);
}

void tst_WifiIoProtocol::commands_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("click output 2 while off")
        << outputCommand("6", "1") << QByteArray("GPIO 6 OUT 1");
    QTest::newRow("click output 1 while on")
        << outputCommand("3", "0") << QByteArray("GPIO 3 OUT 0");
    // A pin that belongs to no output still gets a command; the command is built from the text
    // alone, while parseReply() reports output 0 for the same pin.
    QTest::newRow("two-digit pin") << outputCommand("10", "1") << QByteArray("GPIO 10 OUT 1");
    QTest::newRow("all-on step") << allOnStep("9") << QByteArray("GPIO 9 OUT 1");
    QTest::newRow("all-off step") << allOffStep("5") << QByteArray("GPIO 5 OUT 0");
    QTest::newRow("read") << readCommand() << QByteArray("GPIO READ");
    QTest::newRow("discovery") << discoveryRequest() << QByteArray("HF-A11ASSISTHREAD");
}

void tst_WifiIoProtocol::commands()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, expected);
    // Byte for byte: no terminator, no framing.
    QCOMPARE(command, expected);
    QCOMPARE(command.size(), expected.size());
}

// Steps through the index range the all-off sequence uses. The expected pins rise 3, 5, 6, 8, 9,
// which in output numbers is 1, 3, 2, 4, 5, so this order must not be replaced by a loop over the
// outputs.
void tst_WifiIoProtocol::allOffSequenceWalksTheOutputPins()
{
    QList<QByteArray> sent;
    for (int i = kSequenceFirstIndex; i <= kSequenceLastIndex; ++i)
        sent << allOffStep(QString::fromLatin1(iobuf[i]));
    const QList<QByteArray> expected{"GPIO 3 OUT 0", "GPIO 5 OUT 0", "GPIO 6 OUT 0", "GPIO 8 OUT 0",
                                     "GPIO 9 OUT 0"};
    QCOMPARE(sent, expected);
    // "GPIO 6 OUT 1" is twelve characters, so a terminator slipped into the command would show
    // here.
    QCOMPARE(outputCommand("6", "1").size(), 12);
}

// Pins 5 and 6 are crossed: pin 6 is output 2 and pin 5 is output 3. Zero means that the pin has
// no output, and pins are compared as text, so "03" and " 3" find none.
void tst_WifiIoProtocol::outputForPin_data()
{
    QTest::addColumn<QString>("pin");
    QTest::addColumn<int>("output");

    QTest::newRow("3") << "3" << 1;
    QTest::newRow("6") << "6" << 2;
    QTest::newRow("5") << "5" << 3;
    QTest::newRow("8") << "8" << 4;
    QTest::newRow("9") << "9" << 5;
    QTest::newRow("4 (iobuf 0)") << "4" << 0;
    QTest::newRow("10 (iobuf 1)") << "10" << 0;
    QTest::newRow("7") << "7" << 0;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("leading zero") << "03" << 0;
    QTest::newRow("blank") << " 3" << 0;
}

void tst_WifiIoProtocol::outputForPin()
{
    QFETCH(QString, pin);
    QFETCH(int, output);
    QCOMPARE(wifiio::outputForPin(pin), output);
}

// Ties the two directions of the mapping together for each output from 1 to kOutputCount, so a
// change made in one of them alone fails. Numbers just outside that range must give an empty pin.
void tst_WifiIoProtocol::outputPinRoundTrip()
{
    for (int output = 1; output <= kOutputCount; ++output)
        QCOMPARE(wifiio::outputForPin(outputPin(output)), output);
    QVERIFY(outputPin(0).isEmpty());
    QVERIFY(outputPin(kOutputCount + 1).isEmpty());
}

// The address is the text before the first comma, or the whole row when it has none. Blanks are
// kept, and a row that starts with a comma gives an empty address.
void tst_WifiIoProtocol::ipFromRow_data()
{
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("ip");

    QTest::newRow("module reply") << "10.10.100.254,ACCF23A1B2C3,HF-LPT100"
                                  << "10.10.100.254";
    QTest::newRow("no comma") << "192.168.1.9"
                              << "192.168.1.9";
    QTest::newRow("kept as it is") << " 10.0.0.5 ,x"
                                   << " 10.0.0.5 ";
    QTest::newRow("leading comma") << ",ACCF23A1B2C3"
                                   << "";
    QTest::newRow("empty") << ""
                           << "";
}

void tst_WifiIoProtocol::ipFromRow()
{
    QFETCH(QString, row);
    QFETCH(QString, ip);
    QCOMPARE(wifiio::ipFromRow(row), ip);
}

// Nothing here draws, so a core application is enough and the test runs without a display.
QTEST_GUILESS_MAIN(tst_WifiIoProtocol)
#include "tst_wifi_io_protocol.moc"
