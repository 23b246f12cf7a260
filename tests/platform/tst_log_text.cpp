// Outside text escaped for a log line: what a device can put into its name or reply must not
// start a line of its own or reach the terminal as a control sequence.
#include "platform/LogText.h"

#include <QTest>

class tst_log_text : public QObject
{
    Q_OBJECT

  private slots:
    void escapes_data();
    void escapes();
    void everyControlCharacter();
};

void tst_log_text::escapes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("escaped");

    QTest::newRow("plain") << "Workshop 12"
                           << "Workshop 12";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("forged line") << "Hall\nhall (10.0.0.2:23): online"
                                 << "Hall\\nhall (10.0.0.2:23): online";
    QTest::newRow("CR LF and tab") << "a\r\n\tb"
                                   << "a\\r\\n\\tb";
    QTest::newRow("clear screen") << "x\x1b[2J\x1b[H"
                                  << "x\\x1B[2J\\x1B[H";
    QTest::newRow("NUL, BEL, DEL") << QString::fromLatin1("a\0b\x07\x7f", 5) << "a\\x00b\\x07\\x7F";
    QTest::newRow("C1 CSI as a name byte") << QString(QChar(0x9b)) + "2J"
                                           << "\\x9B2J";
    QTest::newRow("Latin-1 letters stay") << QString::fromLatin1("Caf\xe9 \xb5") << "Café µ";
    QTest::newRow("Chinese stays") << QString::fromUtf8("车间") << QString::fromUtf8("车间");
    QTest::newRow("line separator")
        << QString::fromUtf8("a\u2028b\u2029c") << "a\\u{2028}b\\u{2029}c";
    QTest::newRow("bidirectional override") << QString::fromUtf8("\u202Eevil") << "\\u{202E}evil";
    QTest::newRow("emoji stays") << QString::fromUtf8("\U0001F4A1")
                                 << QString::fromUtf8("\U0001F4A1");
    QTest::newRow("format character beyond the BMP")
        << QString::fromUtf8("\U000E0001") << "\\u{E0001}";
    QTest::newRow("lone surrogate") << QString(QChar(0xd800)) + "x"
                                    << "\\u{D800}x";
    QTest::newRow("backslashes stay") << "C:\\new"
                                      << "C:\\new";
}

void tst_log_text::escapes()
{
    QFETCH(QString, text);
    QFETCH(QString, escaped);
    QCOMPARE(platform::escapedText(text), escaped);
    // Escaping twice changes nothing more: lines may be escaped again where they are written.
    QCOMPARE(platform::escapedText(escaped), escaped);
}

// No C0 or C1 character, nor DEL, gets through in any position.
void tst_log_text::everyControlCharacter()
{
    for (uint c = 0; c < 0xA0; ++c) {
        if (c >= 0x20 && c < 0x7F) continue;
        const QString out = platform::escapedText(QStringLiteral("a%1b").arg(QChar(c)));
        for (const QChar ch : out)
            QVERIFY2(ch.unicode() >= 0x20 && ch.unicode() != 0x7F &&
                         (ch.unicode() < 0x80 || ch.unicode() >= 0xA0),
                     qPrintable(QString::number(c, 16)));
        QVERIFY(out.startsWith(u'a') && out.endsWith(u'b'));
    }
}

QTEST_GUILESS_MAIN(tst_log_text)
#include "tst_log_text.moc"
