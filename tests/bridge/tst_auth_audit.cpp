// The audit trail: one escaped line per command, the ring of the last 500, its JSON.
#include "AuditLog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace auth;

// Each test gives the log a function that receives the written lines, then compares those lines
// with what the log keeps in memory.
class tst_auth_audit : public QObject
{
    Q_OBJECT

  private slots:
    void line();
    void outsideTextEscaped_data();
    void outsideTextEscaped();
    void ringKeepsTheLast500();
};

void tst_auth_audit::line()
{
    QStringList lines;
    AuditLog log([&](const QString &l) { lines.append(l); });
    log.record({QDateTime(QDate(2024, 5, 1), QTime(12, 0, 1, 250), Qt::UTC),
                QStringLiteral("alice"), QStringLiteral("192.168.1.20"), QStringLiteral("hall"),
                QStringLiteral("relay 3 on"), QStringLiteral("ok")});
    QCOMPARE(lines,
             QStringList{QStringLiteral(
                 "audit time=2024-05-01T12:00:01.250Z user=\"alice\" client=\"192.168.1.20\" "
                 "device=\"hall\" what=\"relay 3 on\" result=\"ok\"")});
    // Without a time, the time of recording.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    log.record({{}, QStringLiteral("bob"), {}, {}, {}, {}});
    const QDateTime at = log.entries().last().time;
    // The lower bound allows one millisecond of slack; the upper one is read after the entry was
    // made.
    QVERIFY(at >= before.addMSecs(-1) && at <= QDateTime::currentDateTimeUtc());
    QCOMPARE(at.timeSpec(), Qt::UTC);
}

void tst_auth_audit::outsideTextEscaped_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("escaped");
    QTest::newRow("plain") << "Pump 1"
                           << "Pump 1";
    // A line end and quotes in a name could otherwise start a second line that looks like a
    // genuine entry for root.
    QTest::newRow("forged line") << "x\naudit user=\"root\""
                                 << "x\\u000aaudit user=\\\"root\\\"";
    // The length is given because the text contains a NUL, at which fromUtf8 would otherwise stop:
    // four letters and four control characters make 8.
    QTest::newRow("CR, tab, NUL, DEL")
        << QString::fromUtf8("a\rb\tc\0d\x7f", 8) << "a\\u000db\\u0009c\\u0000d\\u007f";
    // The backslash is escaped too. Otherwise a text that merely reads like an escape could not be
    // told from a real line end in the log.
    QTest::newRow("backslash") << "a\\u000a"
                               << "a\\\\u000a";
    QTest::newRow("C1 control") << QString(QChar(0x85)) << "\\u0085";
    QTest::newRow("line separator") << QString(QChar(0x2028)) << "\\u2028";
    QTest::newRow("right-to-left override") << QString(QChar(0x202e)) + "gpj.exe"
                                            << "\\u202egpj.exe";
    QTest::newRow("markup stays text") << "<img src=x onerror=alert(1)>"
                                       << "<img src=x onerror=alert(1)>";
    QTest::newRow("Chinese and emoji")
        << QString::fromUtf8("水泵 🚰") << QString::fromUtf8("水泵 🚰");
    // Half of a surrogate pair has no valid UTF-8 form, so the replacement character takes its
    // place.
    QTest::newRow("lone surrogate") << QString(QChar(0xd800)) << QString(QChar(0xfffd));
}

void tst_auth_audit::outsideTextEscaped()
{
    QFETCH(QString, text);
    QFETCH(QString, escaped);
    QCOMPARE(AuditLog::escaped(text), escaped);

    // In a whole line, from every field: one line, each field's quotes its own.
    QStringList lines;
    AuditLog log([&](const QString &l) { lines.append(l); });
    log.record({QDateTime::currentDateTimeUtc(), text, text, text, text, text});
    QCOMPARE(lines.size(), 1);
    QVERIFY(!lines[0].contains(u'\n') && !lines[0].contains(u'\r'));
    // All five quoted fields hold the same text, so the escaped form between its own quotes must
    // occur five times; the time has no quotes and is not counted.
    QCOMPARE(lines[0].count(QStringLiteral("=\"") + escaped + u'"'), 5);
}

void tst_auth_audit::ringKeepsTheLast500()
{
    int logged = 0;
    AuditLog log([&](const QString &) { ++logged; });
    const QDateTime t0(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
    for (int i = 0; i < 1234; ++i)
        log.record({t0.addSecs(i), QStringLiteral("alice"), QStringLiteral("::1"),
                    QStringLiteral("d%1").arg(i), QStringLiteral("all on"), QStringLiteral("ok")});
    // Every record reaches the sink, even though the ring drops the older ones: of the devices d0
    // to d1233 it keeps the last 500, from 1234 - 500 = 734 on.
    QCOMPARE(logged, 1234);
    const QList<AuditEntry> entries = log.entries();
    QCOMPARE(entries.size(), 500);
    QCOMPARE(entries.first().device, QStringLiteral("d734"));
    QCOMPARE(entries.last().device, QStringLiteral("d1233"));

    // The JSON newest first, every field a string; a long outside text is cut.
    log.record({t0, QString(5000, u'x'), QStringLiteral("::1"), QStringLiteral("<b>\"x\"</b>"),
                QStringLiteral("relay 1 off"), QStringLiteral("refused: the board says on")});
    const QJsonArray list = QJsonDocument::fromJson(log.toJson()).object()[u"entries"].toArray();
    QCOMPARE(list.size(), 500);
    // This entry has the earliest time of all and still comes first: the order is that of
    // recording, not that of the time field.
    const QJsonObject newest = list[0].toObject();
    QCOMPARE(newest[u"device"].toString(), QStringLiteral("<b>\"x\"</b>"));
    QCOMPARE(newest[u"time"].toString(), QStringLiteral("2024-01-01T00:00:00.000Z"));
    // The cut text is kMaxFieldLength characters and three more that follow the cut.
    QCOMPARE(newest[u"user"].toString().size(), AuditLog::kMaxFieldLength + 3);
    // QJsonObject returns its keys sorted, so the expected list is in alphabetical order.
    QCOMPARE(newest.keys(),
             (QStringList{QStringLiteral("client"), QStringLiteral("device"), QStringLiteral("id"),
                          QStringLiteral("refused"), QStringLiteral("result"),
                          QStringLiteral("time"), QStringLiteral("user"), QStringLiteral("what")}));
    QCOMPARE(list[1].toObject()[u"device"].toString(), QStringLiteral("d1233"));
    QCOMPARE(list[499].toObject()[u"device"].toString(), QStringLiteral("d735"));

    // Without a database the pages come from memory: back to the oldest it keeps, and no further.
    AuditPage page = log.page({}, 300);
    QCOMPARE(page.entries.size(), 300);
    // Ids count every record from 1, also those the ring has dropped: 1234 and one more give 1235.
    // The first page ends at id 936, the second runs from 935 to 736, and 736 is device d735.
    QCOMPARE(page.entries.first().id, 1235);
    QVERIFY(page.nextBefore);
    page = log.page(page.nextBefore, 300);
    QCOMPARE(page.entries.size(), 200);
    // nextBefore is exclusive: the next page starts one below it, so no entry is repeated or
    // skipped between pages.
    QCOMPARE(page.entries.first().id, *log.page({}, 300).nextBefore - 1);
    QCOMPARE(page.entries.last().device, QStringLiteral("d735"));
    QVERIFY(!page.nextBefore);
}

QTEST_GUILESS_MAIN(tst_auth_audit)
#include "tst_auth_audit.moc"
