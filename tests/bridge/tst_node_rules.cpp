// The rules of the device core and a node as pure functions: which waiting commands a newer one
// replaces (the newest wish for a target wins), what each kind of device takes, and which failed
// attempts of a device that stays down earn a log line.
#include "Outage.h"
#include "ProtocolCheck.h"
#include "core/CommandQueue.h"

#include <QTest>

using namespace bridge;
using core::Command;

namespace
{
// "relay 3 ON", "output 2 TOGGLE", "all OFF", "bypass ON", "relay 3 pulse 500 ms".
Command wish(const QString &text)
{
    const QStringList parts = text.split(u' ');
    Command w;
    const QString &target = parts.first();
    w.target = target == "relay"    ? core::Target::Relay
               : target == "output" ? core::Target::Output
               : target == "all"    ? core::Target::All
                                    : core::Target::Mode;
    if (parts.size() >= 3) w.number = parts[1].toInt();
    if (parts.size() == 5) {
        w.action = core::Action::Pulse;
        w.pulseMs = parts[3].toInt();
        return w;
    }
    const QString word = parts.last();
    w.action = word == "ON"    ? core::Action::On
               : word == "OFF" ? core::Action::Off
                               : core::Action::Toggle;
    return w;
}

QList<Command> wishes(const QStringList &texts)
{
    QList<Command> list;
    for (const QString &t : texts)
        list.append(wish(t));
    return list;
}
} // namespace

class tst_node_rules : public QObject
{
    Q_OBJECT

  private slots:
    void merge_data();
    void merge();
    void burstEndsWithTheLastWord();
    void text();
    void capabilities_data();
    void capabilities();
    void outageLines();
    void flappingLines();
    void repeatedLines();
    void brokerLinkLines();
    void speaksTheBoardProtocol();
    void durations_data();
    void durations();
};

void tst_node_rules::merge_data()
{
    QTest::addColumn<QStringList>("waiting");
    QTest::addColumn<QString>("incoming");
    QTest::addColumn<QList<qsizetype>>("replaced");
    QTest::addColumn<QString>("appended"); // empty: nothing joins the queue

    using L = QList<qsizetype>;
    QTest::newRow("nothing waiting") << QStringList() << "relay 3 ON" << L{} << "relay 3 ON";
    QTest::newRow("other relay stays")
        << QStringList{"relay 4 OFF"} << "relay 3 ON" << L{} << "relay 3 ON";
    QTest::newRow("same relay replaced")
        << QStringList{"relay 4 OFF", "relay 3 OFF"} << "relay 3 ON" << L{1} << "relay 3 ON";
    QTest::newRow("same word replaced too")
        << QStringList{"relay 3 ON"} << "relay 3 ON" << L{0} << "relay 3 ON";
    QTest::newRow("waiting TOGGLE replaced by ON")
        << QStringList{"relay 3 TOGGLE"} << "relay 3 ON" << L{0} << "relay 3 ON";
    QTest::newRow("relay number matters")
        << QStringList{"relay 12 ON", "relay 1 ON"} << "relay 2 OFF" << L{} << "relay 2 OFF";
    QTest::newRow("output likewise")
        << QStringList{"output 2 ON", "output 5 ON"} << "output 2 OFF" << L{0} << "output 2 OFF";
    QTest::newRow("bypass likewise")
        << QStringList{"relay 1 ON", "bypass ON"} << "bypass OFF" << L{1} << "bypass OFF";

    // A TOGGLE flips what the waiting command would leave.
    QTest::newRow("TOGGLE alone stays a TOGGLE")
        << QStringList{"relay 4 ON"} << "relay 3 TOGGLE" << L{} << "relay 3 TOGGLE";
    QTest::newRow("TOGGLE after ON is OFF")
        << QStringList{"relay 3 ON"} << "relay 3 TOGGLE" << L{0} << "relay 3 OFF";
    QTest::newRow("TOGGLE after OFF is ON")
        << QStringList{"relay 3 OFF", "relay 4 ON"} << "relay 3 TOGGLE" << L{0} << "relay 3 ON";
    QTest::newRow("two TOGGLEs undo each other")
        << QStringList{"relay 3 TOGGLE"} << "relay 3 TOGGLE" << L{0} << "";
    QTest::newRow("bypass TOGGLEs too")
        << QStringList{"bypass ON"} << "bypass TOGGLE" << L{0} << "bypass OFF";

    // all sets every relay or output, not Bypass.
    QTest::newRow("all replaces relays and all")
        << QStringList{"relay 3 ON", "bypass ON", "all ON", "relay 9 OFF"} << "all OFF"
        << L{0, 2, 3} << "all OFF";
    QTest::newRow("all replaces outputs")
        << QStringList{"output 1 ON", "output 5 TOGGLE"} << "all ON" << L{0, 1} << "all ON";
    QTest::newRow("a relay after all waits behind it")
        << QStringList{"all ON"} << "relay 3 OFF" << L{} << "relay 3 OFF";
    QTest::newRow("TOGGLE after all runs after it")
        << QStringList{"all ON"} << "relay 3 TOGGLE" << L{} << "relay 3 TOGGLE";
    QTest::newRow("TOGGLE sees the relay command after all")
        << QStringList{"all ON", "relay 3 ON"} << "relay 3 TOGGLE" << L{1} << "relay 3 OFF";
    QTest::newRow("bypass TOGGLE looks past all")
        << QStringList{"bypass ON", "all OFF"} << "bypass TOGGLE" << L{0} << "bypass OFF";

    // A pulse leaves its relay off: a TOGGLE behind it switches it on.
    QTest::newRow("TOGGLE after a pulse is ON")
        << QStringList{"relay 3 pulse 500 ms"} << "relay 3 TOGGLE" << L{0} << "relay 3 ON";
    QTest::newRow("OFF replaces a waiting pulse")
        << QStringList{"relay 3 pulse 500 ms", "relay 4 ON"} << "relay 3 OFF" << L{0}
        << "relay 3 OFF";
    QTest::newRow("a pulse replaces a waiting ON")
        << QStringList{"relay 3 ON"} << "relay 3 pulse 500 ms" << L{0} << "relay 3 pulse 500 ms";
}

void tst_node_rules::merge()
{
    QFETCH(QStringList, waiting);
    QFETCH(QString, incoming);
    QFETCH(QList<qsizetype>, replaced);
    QFETCH(QString, appended);

    const core::Merge m = core::mergeCommand(wishes(waiting), wish(incoming));
    QCOMPARE(m.replaced, replaced);
    QCOMPARE(m.append ? core::commandText(*m.append) : QString(), appended);
}

// The burst that once left a relay in the wrong state: what would run, in order, when the
// device is busy with the first command for all of it.
void tst_node_rules::burstEndsWithTheLastWord()
{
    struct Case {
        const char *name;
        QStringList words;
        QStringList expected; // the waiting list at the end
    };
    QStringList alternating;
    for (int i = 0; i < 1000; ++i)
        alternating.append(i % 2 ? QStringLiteral("relay 3 OFF") : QStringLiteral("relay 3 ON"));
    const QList<Case> cases{
        {"1000 alternating", alternating, {"relay 3 OFF"}},
        {"three TOGGLEs",
         {"relay 3 TOGGLE", "relay 3 TOGGLE", "relay 3 TOGGLE"},
         {"relay 3 TOGGLE"}},
        {"four TOGGLEs", QStringList(4, QStringLiteral("relay 3 TOGGLE")), {}},
        {"ON then TOGGLE twice",
         {"relay 3 ON", "relay 3 TOGGLE", "relay 3 TOGGLE"},
         {"relay 3 ON"}},
        {"relays then all then one",
         {"relay 1 ON", "relay 2 ON", "bypass ON", "all OFF", "relay 2 ON"},
         {"bypass ON", "all OFF", "relay 2 ON"}},
    };
    for (const Case &c : cases) {
        QList<Command> waiting;
        for (const QString &w : c.words) {
            const core::Merge m = core::mergeCommand(waiting, wish(w));
            for (auto it = m.replaced.crbegin(); it != m.replaced.crend(); ++it)
                waiting.removeAt(*it);
            if (m.append) waiting.append(*m.append);
        }
        QStringList texts;
        for (const Command &w : waiting)
            texts.append(core::commandText(w));
        QVERIFY2(texts == c.expected,
                 qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(c.name),
                                                         texts.join(QStringLiteral(", ")))));
    }
}

void tst_node_rules::text()
{
    for (const char *text :
         {"relay 12 TOGGLE", "all OFF", "output 5 ON", "bypass ON", "relay 2 pulse 500 ms"})
        QCOMPARE(core::commandText(wish(QLatin1String(text))), QLatin1String(text));
}

// The one table every face asks: what a board (of a known or not yet known relay count) and a
// module take. Empty: taken; else the start of the refusal's line.
void tst_node_rules::capabilities_data()
{
    QTest::addColumn<bool>("board");
    QTest::addColumn<int>("relayCount"); // 0: not reported yet
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("refused");

    auto row = [](const char *name, bool board, int count, const char *command,
                  const char *refused) {
        QTest::newRow(name) << board << count << QString::fromLatin1(command)
                            << QString::fromLatin1(refused);
    };
    row("board relay", true, 4, "relay 4 ON", "");
    row("board beyond its count", true, 4, "relay 5 ON",
        "relay 5 ON ignored: the board has relays 1 to 4");
    row("board count not known", true, 0, "relay 12 TOGGLE", "");
    row("board relay 13", true, 0, "relay 13 ON",
        "relay 13 ON ignored: the board has relays 1 to 12");
    row("board relay 0", true, 4, "relay 0 OFF", "relay 0 OFF ignored");
    row("board pulse", true, 4, "relay 2 pulse 500 ms", "");
    row("board all", true, 4, "all OFF", "");
    row("board all TOGGLE", true, 4, "all TOGGLE", "all TOGGLE ignored: all takes ON or OFF");
    row("board mode", true, 4, "bypass TOGGLE", "");
    row("board output", true, 4, "output 1 ON",
        "output 1 ON ignored: a relay board has no outputs");
    // A module takes all and TOGGLE as a board does, whichever face asks.
    row("module output TOGGLE", false, 0, "output 5 TOGGLE", "");
    row("module all", false, 0, "all ON", "");
    row("module all TOGGLE", false, 0, "all TOGGLE", "all TOGGLE ignored: all takes ON or OFF");
    row("module output 6", false, 0, "output 6 ON",
        "output 6 ON ignored: the module has outputs 1 to 5");
    row("module relay", false, 0, "relay 1 ON", "relay 1 ON ignored: a Wi-Fi IO module");
    row("module mode", false, 0, "bypass ON", "bypass ON ignored: a Wi-Fi IO module");
}

void tst_node_rules::capabilities()
{
    QFETCH(bool, board);
    QFETCH(int, relayCount);
    QFETCH(QString, command);
    QFETCH(QString, refused);
    const core::Capabilities can =
        board ? core::capabilities(core::Kind::Board,
                                   relayCount ? std::optional<int>(relayCount) : std::nullopt)
              : core::capabilities(core::Kind::Module);
    const std::optional<core::Result> no = core::refusal(can, wish(command));
    QCOMPARE(no.has_value(), !refused.isEmpty());
    if (!no) return;
    QCOMPARE(no->reason, core::Reason::NotSupported);
    QVERIFY2(no->text.startsWith(refused), qPrintable(no->text));
}

// A board that refuses for a day, tried every 30 s: a first line, one a quarter of an hour,
// and one when it is back.
void tst_node_rules::outageLines()
{
    constexpr qint64 kMinute = 60 * 1000;
    Outage outage(15 * kMinute);
    QVERIFY(!outage.ended(0)); // never down: nothing to say
    qint64 now = 5000;
    QCOMPARE(outage.failed(now, "connection refused", 1000),
             QStringLiteral("link down: connection refused; next attempt in 1000 ms (while it "
                            "stays down, a line every 15 min)"));
    QVERIFY(outage.isDown());
    int lines = 1;
    QStringList summaries;
    int attempts = 1;
    for (now += 1000; now < 5000 + 24 * 60 * kMinute; now += 30000) {
        ++attempts;
        if (const auto line = outage.failed(now, "connection refused", 30000)) {
            ++lines;
            summaries.append(*line);
        }
    }
    QCOMPARE(lines, 1 + 24 * 4 - 1); // the first line, then one every 15 min of the day
    QCOMPARE(summaries.first(),
             QStringLiteral("still down after 15 min: 32 attempts failed, the "
                            "last: connection refused; next attempt in 30000 ms"));
    QCOMPARE(outage.ended(now),
             QStringLiteral("back after 24 h 0 min down, %1 attempts failed").arg(attempts));
    QVERIFY(!outage.isDown());
    // The next outage starts afresh.
    QVERIFY(outage.failed(now + 1, "link closed", 1000)->startsWith("link down: link closed"));
    QCOMPARE(outage.ended(now + 2001), QStringLiteral("back after 2 s down, 1 attempt failed"));
}

// A board that drops its link every 4 s for a day: three drops logged as usual, then one line
// that it flaps and a summary every 15 min; quiet ends once it stays up for 15 min.
void tst_node_rules::flappingLines()
{
    constexpr qint64 kMinute = 60 * 1000;
    Flaps flaps(15 * kMinute, 3);
    QStringList lines;
    qint64 now = 0;
    for (int drop = 1; drop <= 3; ++drop, now += 4000) {
        QVERIFY(!flaps.dropped(now));
        QVERIFY(!flaps.isQuiet());
    }
    QCOMPARE(flaps.dropped(now), QStringLiteral("flapping: down 4 times in 12 s; its drops and "
                                                "returns are summed up every 15 min from now on"));
    QVERIFY(flaps.isQuiet());
    for (now += 4000; now < 24 * 60 * kMinute; now += 4000) {
        if (const auto line = flaps.dropped(now)) lines.append(*line);
    }
    QCOMPARE(lines.size(), 24 * 4 - 1);
    QCOMPARE(lines.first(), QStringLiteral("flapping: down 225 times in the last 15 min"));
    // Up for 15 min: the next drop is logged as any other.
    QVERIFY(!flaps.dropped(now + 15 * kMinute));
    QVERIFY(!flaps.isQuiet());
}

// A board that answers every poll with a malformed frame: the first line, then one every
// 15 min counting those left out.
void tst_node_rules::repeatedLines()
{
    constexpr qint64 kMinute = 60 * 1000;
    LineRate rate(15 * kMinute);
    QCOMPARE(rate.line(0, "bad reply FE 1F ignored"),
             QStringLiteral("bad reply FE 1F ignored (again: a line every 15 min)"));
    int lines = 1;
    std::optional<QString> last;
    for (qint64 now = 1000; now <= 60 * kMinute; now += 1000) {
        if (const auto line = rate.line(now, "bad reply FE 1F ignored")) {
            ++lines;
            last = line;
        }
    }
    QCOMPARE(lines, 5); // one an hour's quarter
    QCOMPARE(*last, QStringLiteral("bad reply FE 1F ignored (and 899 more like it in 15 min)"));
}

// The broker unreachable, then back; then taken over right after each connection: the return is
// said once a connection has lasted.
void tst_node_rules::brokerLinkLines()
{
    LinkLog log(QStringLiteral("127.0.0.1:1883"));
    QCOMPARE(log.connected(), QStringLiteral("connected to 127.0.0.1:1883"));
    QVERIFY(!log.settled(5000)); // never down
    QCOMPARE(log.failed(10000, "The connection was lost", 1000),
             QStringLiteral("127.0.0.1:1883: link down: The connection was lost; next attempt in "
                            "1000 ms (while it stays down, a line every 15 min)"));
    for (qint64 now = 11000; now < 600000; now += 30000) {
        QVERIFY(!log.failed(now, "Lookup error", 30000));
        QVERIFY(!log.connected()); // a connection the broker closes at once is no return
    }
    QCOMPARE(log.settled(620000),
             QStringLiteral("connected to 127.0.0.1:1883; back after 10 min down, 21 attempts "
                            "failed"));
}

// Online means it answered as a board on this link; a device that answers in something else is
// said once, with what it sent.
void tst_node_rules::speaksTheBoardProtocol()
{
    ProtocolCheck check;
    check.linkOpened();
    QVERIFY(!check.spoken());
    std::optional<QString> line;
    for (const char c : QByteArray("login: login: login: ")) {
        QVERIFY(!check.spoken());
        if (const auto l = check.answer(false, QByteArray(1, c))) {
            QVERIFY(!line); // once
            line = l;
        }
    }
    QCOMPARE(line, QStringLiteral("answers, but not in the board protocol (it sent \"login: login: "
                                  "lo\"): is it a relay board? It stays offline until it answers "
                                  "as one"));
    QVERIFY(!check.answer(true, "\x8a\x00\x00"));
    QVERIFY(check.spoken());
    QVERIFY(!check.answer(false, "noise")); // a board's noise is not a foreign device
    QVERIFY(check.spoken());
    check.linkOpened(); // a new link: it must answer as a board again
    QVERIFY(!check.spoken());
}

void tst_node_rules::durations_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << qint64(0) << "0 s";
    QTest::newRow("just under 2 min") << qint64(119999) << "119 s";
    QTest::newRow("2 min") << qint64(120000) << "2 min";
    QTest::newRow("just under 2 h") << qint64(7199999) << "119 min";
    QTest::newRow("2 h 5 min") << qint64(7500000) << "2 h 5 min";
}

void tst_node_rules::durations()
{
    QFETCH(qint64, ms);
    QFETCH(QString, text);
    QCOMPARE(durationText(ms), text);
}

QTEST_GUILESS_MAIN(tst_node_rules)
#include "tst_node_rules.moc"
