// The board reply stream: replies cut by the reply table's lengths, whatever the arrivals.
#include "link/ReplyStream.h"

#include <QTest>

using namespace boardlink;

// Feeds arrivals written in hex to a ReplyStream and compares the replies it cuts off. The stream
// keeps unfinished bytes from one feed to the next, so each test, and each row of a table, builds
// its own. The first byte of a reply decides its length; lengthsFollowTheReplyTable checks those
// lengths alone, without a stream.
class TstReplyStream : public QObject
{
    Q_OBJECT

  private slots:
    void cutsArrivals_data()
    {
        QTest::addColumn<QStringList>("arrivals"); // hex, one per arrival
        QTest::addColumn<QStringList>("replies");  // hex, in order
        QTest::addColumn<QString>("left");         // what still waits for its rest

        const auto row = [](const char *name, QStringList in, QStringList out, QString left = {}) {
            QTest::newRow(name) << in << out << left;
        };
        row("one whole reply", {"8a0500"}, {"8a0500"});
        row("every code alone", {"83030184008501"}, {"830301", "8400", "8501"});
        row("status split 1+2", {"8a", "0500"}, {"8a0500"});
        row("status split 2+1", {"8a05", "00"}, {"8a0500"});
        row("switch split in three", {"83", "0c", "01"}, {"830c01"});
        row("two replies in one", {"8a0100fd000c"}, {"8a0100", "fd000c"});
        // 8a needs three bytes, so it waits alone until ff0f completes it. The ff is data at that
        // place and must not be taken for the start of a reply.
        row("merged and split", {"fe0c8a", "ff0f", "fc"}, {"fe0c", "8aff0f", "fc"});
        row("bypass codes are one byte", {"fbfcfb"}, {"fb", "fc", "fb"});
        row("voltage then count", {"fd00dcfe08"}, {"fd00dc", "fe08"});
        row("unknown byte skipped alone", {"00830101"}, {"00", "830101"});
        row("incomplete tail waits", {"fe0c8a05"}, {"fe0c"}, "8a05");
        row("empty arrival", {"", "8400"}, {"8400"});
    }

    void cutsArrivals()
    {
        QFETCH(QStringList, arrivals);
        QFETCH(QStringList, replies);
        QFETCH(QString, left);
        ReplyStream stream;
        QStringList got;
        // The replies of all arrivals go into one list: a row checks what is cut and in which
        // order, not which arrival completed a reply.
        for (const QString &a : arrivals)
            for (const QByteArray &r : stream.feed(QByteArray::fromHex(a.toLatin1())))
                got.append(QString::fromLatin1(r.toHex()));
        QCOMPARE(got, replies);
        QCOMPARE(QString::fromLatin1(stream.pending().toHex()), left);
    }

    void flushTakesTheTailAsItIs()
    {
        // A board with up to eight relays may answer 8A with one bitmap byte.
        ReplyStream stream;
        QVERIFY(stream.feed(QByteArray::fromHex("8a05")).isEmpty());
        QCOMPARE(stream.flush(), QByteArray::fromHex("8a05"));
        QVERIFY(stream.pending().isEmpty());
        // Had 8a05 stayed behind, 84 would complete it to 8a0584 and 00 would come out alone.
        QCOMPARE(stream.feed(QByteArray::fromHex("8400")),
                 QList<QByteArray>{QByteArray::fromHex("8400")});
    }

    void lengthsFollowTheReplyTable_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("length");
        QTest::newRow("83") << 0x83 << 3;
        QTest::newRow("84") << 0x84 << 2;
        QTest::newRow("85") << 0x85 << 2;
        QTest::newRow("8A") << 0x8A << 3;
        QTest::newRow("FB") << 0xFB << 1;
        QTest::newRow("FC") << 0xFC << 1;
        QTest::newRow("FD") << 0xFD << 3;
        QTest::newRow("FE") << 0xFE << 2;
        // A length of one, not zero, is what lets the stream step over an unknown byte.
        QTest::newRow("unknown") << 0x42 << 1;
    }

    void lengthsFollowTheReplyTable()
    {
        QFETCH(int, code);
        QFETCH(int, length);
        QCOMPARE(replyLength(quint8(code)), length);
    }
};

QTEST_GUILESS_MAIN(TstReplyStream)
#include "tst_reply_stream.moc"
