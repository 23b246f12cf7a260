// One whole run of a cross-built quessa-bridge on this machine: the program (QUESSA_BRIDGE, run
// through QUESSA_BRIDGE_EMULATOR) against this machine's broker and simulated board. An account
// made by the program's own administration command; the start; Home Assistant discovery on the
// broker; a login over TLS with the certificate the program made; a relay switched through the
// API, confirmed on the board's wire and on MQTT; a clean stop on SIGTERM. Without the two
// variables it runs this tree's own program, which shows the test itself holds.
//
// It prints how long the login took (Argon2id in the program dominates it) and how much the
// program's peak memory grew for one login and for two at once, for the figures of the README;
// it asserts nothing about time or memory.
#include "Broker.h"
#include "Device.h"
#include "RelayBoard.h"
#include "WebClient.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <csignal>

using namespace brokertest;
using namespace webtest;

namespace
{

constexpr int kSlowWaitMs = 120000; // an emulated program starts and hashes slowly

const std::string kPassword = "cross build 4096";

// A field of /proc/<pid>/status in KiB: VmRSS (resident now) or VmHWM (the peak since the last
// reset); -1 where there is none.
qint64 statusKib(qint64 pid, const QByteArray &field)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Sets a process's peak (VmHWM) back to what it holds now, and returns that.
qint64 resetPeakKib(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    if (f.open(QIODevice::WriteOnly)) f.write("5");
    return statusKib(pid, "VmRSS");
}

} // namespace

class tst_cross_bridge : public QObject
{
    Q_OBJECT

  private slots:
    void wholeRun();
};

void tst_cross_bridge::wholeRun()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString users = dir.filePath(QStringLiteral("users"));
    const QString state = dir.filePath(QStringLiteral("state"));

    // The account, by the program's own command (its password hash is the target's Argon2id).
    QProcess admin;
    admin.setProcessChannelMode(QProcess::MergedChannels);
    const auto [program, arguments] = bridgetest::bridgeCommand(
        {QStringLiteral("--users"), users, QStringLiteral("--add-user"), QStringLiteral("alice"),
         QStringLiteral("--role"), QStringLiteral("operator")});
    admin.start(program, arguments);
    admin.write(QByteArray::fromStdString(kPassword) + '\n');
    admin.closeWriteChannel();
    QVERIFY(admin.waitForFinished(kSlowWaitMs));
    QVERIFY2(admin.exitCode() == 0, admin.readAll().constData());

    Broker broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    Subscriber sub(broker);
    QVERIFY2(sub.start(&error), qPrintable(error));
    sim::RelayBoard hall;
    hall.setAddress(QHostAddress("127.0.0.2"));
    hall.setRelay(1, true);
    QVERIFY2(hall.start(), qPrintable(hall.errorString()));

    BridgeProgram bridge;
    const QByteArray config =
        "[mqtt]\nhost = 127.0.0.1\nport = " + QByteArray::number(broker.port()) +
        "\nclient_id = tst-cross\n"
        "[web]\nlisten = 127.0.0.1:0\ntls = auto\nstate_directory = " +
        state.toUtf8() + "\nusers = " + users.toUtf8() +
        "\n[bridge]\npoll_interval = 500\nsearch_interval = 0\n" +
        boardSection("hall", hall.address(), hall.tcpPort());
    QVERIFY2(bridge.startRaw(config, &error), qPrintable(error));
    QVERIFY2(bridge.waitForLog(QStringLiteral("^web: the panel is at https://127.0.0.1:(\\d+)/"),
                               kSlowWaitMs),
             qPrintable(bridge.log()));
    const QRegularExpressionMatch panel =
        QRegularExpression(QStringLiteral("web: the panel is at https://127.0.0.1:(\\d+)/"))
            .match(bridge.log());
    const quint16 port = quint16(panel.captured(1).toUInt());

    // Discovery and the first poll's states on the broker.
    QVERIFY(sub.waitForLast(QStringLiteral("quessa/hall/status"), "online", kSlowWaitMs));
    QVERIFY(
        sub.waitFor(QStringLiteral("homeassistant/switch/hall_relay_12/config"), {}, kSlowWaitMs));
    QVERIFY(sub.waitForLast(QStringLiteral("quessa/hall/relay/1"), "ON", kSlowWaitMs));
    QVERIFY(sub.waitForLast(QStringLiteral("quessa/hall/relay/3"), "OFF", kSlowWaitMs));

    // A login over TLS, the program's own certificate trusted.
    HttpCall login = post("/api/login", R"({"user":"alice","password":")" + kPassword + "\"}");
    login.caFile = (state + QStringLiteral("/web-certificate.pem")).toStdString();
    // The program's peak resident memory around it: the emulator's where there is one, the
    // target's Argon2id work area included.
    const qint64 pid = bridge.process().processId();
    qint64 residentKib = resetPeakKib(pid);
    QElapsedTimer timer;
    timer.start();
    const HttpAnswer in = fetchAll(port, {login}).front();
    const qint64 loginMs = timer.elapsed();
    QVERIFY2(in.error.empty(), in.error.c_str());
    QCOMPARE(in.status, 200);
    qInfo("login over TLS: %lld ms, peak memory +%lld KiB", loginMs,
          statusKib(pid, "VmHWM") - residentKib);
    const QString cookie = in.header("set-cookie");
    QVERIFY(cookie.contains(QStringLiteral("; Secure")));

    // Relay 3 on through the API: one toggle on the board's wire, ON on MQTT.
    HttpCall on = post("/api/devices/hall/relays/3", R"({"state":"on"})");
    on.caFile = login.caFile;
    on.headers = {{"Cookie", cookie.left(cookie.indexOf(u';')).toStdString()},
                  {"X-CSRF-Token", in.object()["csrf"].toString().toStdString()},
                  {"Origin", "https://127.0.0.1:" + std::to_string(port)}};
    const HttpAnswer switched = fetchAll(port, {on}).front();
    QVERIFY2(switched.status == 200, switched.body.c_str());
    QCOMPARE(hall.received().count(QByteArray::fromHex("0303")), 1);
    QVERIFY(hall.relay(3));
    QVERIFY(sub.waitForLast(QStringLiteral("quessa/hall/relay/3"), "ON", kSlowWaitMs));

    // Two logins at once, as many as the program checks together (one per address): their
    // memory at its peak.
    HttpCall otherLogin = login;
    otherLogin.from = "127.0.0.3";
    residentKib = resetPeakKib(pid);
    for (const HttpAnswer &again : fetchAll(port, {login, otherLogin}))
        QVERIFY2(again.status == 200, again.body.c_str());
    qInfo("two logins at once: peak memory +%lld KiB (%lld KiB resident before)",
          statusKib(pid, "VmHWM") - residentKib, residentKib);

    // A clean stop: exit code 0, offline published by the program itself, not its last will.
    ::kill(pid_t(bridge.process().processId()), SIGTERM);
    QVERIFY(bridge.process().waitForFinished(kSlowWaitMs));
    QCOMPARE(bridge.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(bridge.process().exitCode(), 0);
    QVERIFY(sub.waitForLast(QStringLiteral("quessa/bridge/status"), "offline"));
    QVERIFY(broker.log().contains(QStringLiteral("Received DISCONNECT from tst-cross")));
}

QTEST_GUILESS_MAIN(tst_cross_bridge)
#include "tst_cross_bridge.moc"
