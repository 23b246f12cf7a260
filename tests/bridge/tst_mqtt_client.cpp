// The MQTT client on libmosquitto against the real broker: both protocol versions, a password,
// TLS, reconnect with backoff and the republish of retained topics, the clean stop.
#include "Broker.h"
#include "MqttClient.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace bridge;
using namespace brokertest;

class tst_mqtt_client : public QObject
{
    Q_OBJECT

  private slots:
    void publishesAndReceives_data();
    void publishesAndReceives();
    void passwordFromOptions();
    void tlsWithCaFile();
    void tlsFailuresSayWhy_data();
    void tlsFailuresSayWhy();
    void backoffWhileNoBroker();
    void brokerRestartRepublishesEverything();
    void stopIsClean();

  private:
    static MqttClientOptions optionsFor(const Broker &broker)
    {
        MqttClientOptions o;
        o.host = QStringLiteral("127.0.0.1");
        o.port = broker.port();
        o.clientId = QStringLiteral("tst-mqtt-client");
        o.willTopic = QStringLiteral("t/status");
        o.willPayload = "offline";
        o.reconnectMinMs = 100; // short, so the tests do not wait for seconds
        o.reconnectMaxMs = 400;
        return o;
    }
};

void tst_mqtt_client::publishesAndReceives_data()
{
    QTest::addColumn<int>("protocol");
    QTest::newRow("3.1.1") << int(MqttProtocol::V311);
    QTest::newRow("5") << int(MqttProtocol::V5);
}

void tst_mqtt_client::publishesAndReceives()
{
    QFETCH(int, protocol);
    Broker broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    Subscriber sub(broker, {QStringLiteral("t/#")});
    QVERIFY2(sub.start(&error), qPrintable(error));

    MqttClientOptions options = optionsFor(broker);
    options.protocol = MqttProtocol(protocol);
    MqttClient client(options);
    QSignalSpy connected(&client, &MqttClient::connected);
    QSignalSpy received(&client, &MqttClient::messageReceived);
    client.publish(QStringLiteral("t/kept"), "before connect", true); // goes out on connect
    client.subscribe(QStringLiteral("t/cmd/#"));
    QVERIFY2(client.start(&error), qPrintable(error));
    QVERIFY(connected.wait(10000));

    QVERIFY(sub.waitFor(QStringLiteral("t/kept"), "before connect"));
    QVERIFY(client.publish(QStringLiteral("t/kept"), "second", true));
    QVERIFY(!client.publish(QStringLiteral("t/kept"), "second", true)); // unchanged: not sent
    QVERIFY(client.publish(QStringLiteral("t/event"), "e", false));
    QVERIFY(sub.waitFor(QStringLiteral("t/event"), "e"));
    QCOMPARE(sub.count(QStringLiteral("t/kept")), 2);
    const auto kept = sub.below(QStringLiteral("t/kept"));
    QVERIFY(kept.last().retained == false); // a live message, though retained on the broker

    // A late subscriber gets the retained one from the broker.
    Subscriber late(broker, {QStringLiteral("t/kept")});
    QVERIFY2(late.start(&error), qPrintable(error));
    QVERIFY(late.waitFor(QStringLiteral("t/kept"), "second"));
    QVERIFY(late.messages().constFirst().retained);

    QVERIFY(publish(broker, QStringLiteral("t/cmd/x"), "ON"));
    QVERIFY(received.wait(10000) || received.size() == 1);
    QCOMPARE(received.constFirst().at(0).toString(), QStringLiteral("t/cmd/x"));
    QCOMPARE(received.constFirst().at(1).toByteArray(), QByteArray("ON"));
    QCOMPARE(received.constFirst().at(2).toBool(), false);

    // An empty retained payload removes the topic from the broker.
    client.publish(QStringLiteral("t/kept"), QByteArray(), true);
    QCOMPARE(client.retainedCount(), 0);
    QVERIFY(sub.waitForLast(QStringLiteral("t/kept"), ""));
}

void tst_mqtt_client::passwordFromOptions()
{
    Broker broker;
    QString error;
    QVERIFY2(broker.start({QStringLiteral("quessa"), QStringLiteral("pa ss:word"), false}, &error),
             qPrintable(error));

    MqttClientOptions wrong = optionsFor(broker);
    wrong.username = QStringLiteral("quessa");
    wrong.password = "guess";
    MqttClient refused(wrong);
    QSignalSpy down(&refused, &MqttClient::disconnected);
    QVERIFY2(refused.start(&error), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(down.size() >= 2, 10000);
    QVERIFY2(down[0].at(0).toString().contains(QStringLiteral("refused")),
             qPrintable(down[0].at(0).toString()));
    // Backoff: each attempt waits twice as long as the one before.
    QCOMPARE(down[0].at(1).toInt(), 100);
    QCOMPARE(down[1].at(1).toInt(), 200);
    QVERIFY(!refused.isConnected());

    MqttClientOptions right = optionsFor(broker);
    right.clientId = QStringLiteral("tst-mqtt-client-2");
    right.username = QStringLiteral("quessa");
    right.password = "pa ss:word";
    MqttClient client(right);
    QSignalSpy connected(&client, &MqttClient::connected);
    QVERIFY2(client.start(&error), qPrintable(error));
    QVERIFY(connected.wait(10000));
    Subscriber sub(broker, {QStringLiteral("t/#")});
    QVERIFY2(sub.start(&error), qPrintable(error));
    client.publish(QStringLiteral("t/auth"), "yes", true);
    QVERIFY(sub.waitFor(QStringLiteral("t/auth"), "yes"));
}

void tst_mqtt_client::tlsWithCaFile()
{
    Broker broker;
    QString error;
    QVERIFY2(broker.start({{}, {}, true}, &error), qPrintable(error));
    Subscriber sub(broker, {QStringLiteral("t/#")});
    QVERIFY2(sub.start(&error), qPrintable(error));

    MqttClientOptions options = optionsFor(broker);
    options.tlsCa = broker.caFile();
    MqttClient client(options);
    QSignalSpy connected(&client, &MqttClient::connected);
    QVERIFY2(client.start(&error), qPrintable(error));
    QVERIFY(connected.wait(10000));
    client.publish(QStringLiteral("t/tls"), "secret state", true);
    QVERIFY(sub.waitFor(QStringLiteral("t/tls"), "secret state"));

    // A burst from the broker: every message read, also those that arrive together in what
    // the TLS layer has already taken off the socket.
    QSignalSpy received(&client, &MqttClient::messageReceived);
    client.subscribe(QStringLiteral("t/in"));
    QVERIFY(publish(broker, QStringLiteral("t/in"), "first")); // the subscription is in place
    QVERIFY(received.wait(10000) || received.size() == 1);
    QList<QByteArray> lines;
    for (int n = 0; n < 300; ++n)
        lines.append(QByteArray::number(n));
    QVERIFY(publishLines(broker, QStringLiteral("t/in"), lines));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 301, 10000);
    QCOMPARE(received.last().at(1).toByteArray(), QByteArray("299"));

    // Plain MQTT on the TLS port never connects.
    MqttClientOptions plain = optionsFor(broker);
    plain.clientId = QStringLiteral("tst-plain");
    MqttClient plainClient(plain);
    QSignalSpy plainDown(&plainClient, &MqttClient::disconnected);
    QVERIFY(plainClient.start(&error));
    QVERIFY(plainDown.wait(10000));
    QVERIFY(!plainClient.isConnected());
    // Closed at once without an answer: the line hints at TLS rather than "connection lost".
    QCOMPARE(plainDown.constFirst().at(0).toString(),
             QStringLiteral("the broker closed the connection without an answer; is port %1 a "
                            "TLS port (then set tls_ca)?")
                 .arg(broker.port()));
}

void tst_mqtt_client::tlsFailuresSayWhy_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("otherCa");
    QTest::addColumn<QString>("why");
    QTest::newRow("a CA that did not sign the broker's certificate")
        << "127.0.0.1" << true << "self-signed certificate in certificate chain";
    // "127.1" is 127.0.0.1 too, but not a name the certificate holds.
    QTest::newRow("a host name the certificate does not hold")
        << "127.1" << false << "host name verification failed";
}

// A failed handshake says why in the line that the link is down, not only "A TLS error
// occurred." (or "The connection was lost."), and without --verbose.
void tst_mqtt_client::tlsFailuresSayWhy()
{
    QFETCH(QString, host);
    QFETCH(bool, otherCa);
    QFETCH(QString, why);
    Broker broker;
    QString error;
    QVERIFY2(broker.start({{}, {}, true}, &error), qPrintable(error));
    QTemporaryDir dir;
    const QString other = dir.filePath(QStringLiteral("other-ca.crt"));
    if (otherCa) {
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-days", "2", "-subj", "/CN=Another CA", "-keyout",
                       dir.filePath(QStringLiteral("other-ca.key")), "-out", other});
        QVERIFY(openssl.waitForFinished(30000) && openssl.exitCode() == 0);
    }

    MqttClientOptions options = optionsFor(broker);
    options.host = host;
    options.tlsCa = otherCa ? other : broker.caFile();
    MqttClient client(options);
    QSignalSpy down(&client, &MqttClient::disconnected);
    QVERIFY2(client.start(&error), qPrintable(error));
    // Every attempt says why, the first one too (its handshake may run whole inside the
    // library's connect call).
    QTRY_VERIFY_WITH_TIMEOUT(down.size() >= 4, 30000);
    for (const QList<QVariant> &attempt : std::as_const(down)) {
        const QString reason = attempt.at(0).toString();
        QVERIFY2(reason.startsWith(QStringLiteral("TLS: ")) && reason.contains(why),
                 qPrintable(reason));
    }
    QVERIFY(!client.isConnected());
}

void tst_mqtt_client::backoffWhileNoBroker()
{
    MqttClientOptions options;
    options.host = QStringLiteral("127.0.0.1");
    options.port = freeLoopbackPort(); // nothing listens there
    options.reconnectMinMs = 100;
    options.reconnectMaxMs = 400;
    MqttClient client(options);
    QSignalSpy down(&client, &MqttClient::disconnected);
    QString error;
    QVERIFY(client.start(&error));
    QTRY_VERIFY_WITH_TIMEOUT(down.size() >= 5, 10000);
    QList<int> delays;
    for (const auto &d : down)
        delays.append(d.at(1).toInt());
    QCOMPARE(delays.mid(0, 5), (QList<int>{100, 200, 400, 400, 400}));
}

void tst_mqtt_client::brokerRestartRepublishesEverything()
{
    Broker broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    MqttClient client(optionsFor(broker));
    QSignalSpy connected(&client, &MqttClient::connected);
    QSignalSpy down(&client, &MqttClient::disconnected);
    QSignalSpy received(&client, &MqttClient::messageReceived);
    client.subscribe(QStringLiteral("t/cmd"));
    QVERIFY(client.start(&error));
    QVERIFY(connected.wait(10000));
    client.publish(QStringLiteral("t/status"), "online", true);
    for (int n = 1; n <= 20; ++n)
        client.publish(QStringLiteral("t/relay/%1").arg(n), n % 2 ? "ON" : "OFF", true);
    client.publish(QStringLiteral("t/gone"), "x", true);
    client.publish(QStringLiteral("t/gone"), QByteArray(), true);

    // The broker dies without a word and comes back empty on the same port.
    QVERIFY2(broker.restart(&error), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(connected.size() == 2, 15000);
    QVERIFY(down.size() >= 1);

    Subscriber first(broker, {QStringLiteral("t/#")});
    QVERIFY2(first.start(&error), qPrintable(error));
    QVERIFY(first.waitFor(QStringLiteral("t/relay/20"), "OFF"));
    // Once it is all there, a later subscriber gets all of it from the new broker as retained.
    Subscriber sub(broker, {QStringLiteral("t/#")});
    QVERIFY2(sub.start(&error), qPrintable(error));
    QVERIFY(sub.waitFor(QStringLiteral("t/relay/20"), "OFF"));
    QCOMPARE(sub.last(QStringLiteral("t/status")), QByteArray("online"));
    for (int n = 1; n <= 20; ++n)
        QCOMPARE(sub.last(QStringLiteral("t/relay/%1").arg(n)), QByteArray(n % 2 ? "ON" : "OFF"));
    QCOMPARE(sub.count(QStringLiteral("t/gone")), 0);
    QCOMPARE(sub.below(QStringLiteral("t")).size(), 21);
    for (const Message &m : sub.below(QStringLiteral("t")))
        QVERIFY(m.retained);

    // The subscription is back too.
    QVERIFY(publish(broker, QStringLiteral("t/cmd"), "TOGGLE"));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 10000);
}

void tst_mqtt_client::stopIsClean()
{
    Broker broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    Subscriber sub(broker, {QStringLiteral("t/#")});
    QVERIFY2(sub.start(&error), qPrintable(error));
    {
        MqttClient client(optionsFor(broker));
        QSignalSpy connected(&client, &MqttClient::connected);
        QSignalSpy stopped(&client, &MqttClient::stopped);
        QVERIFY(client.start(&error));
        QVERIFY(connected.wait(10000));
        client.publish(QStringLiteral("t/status"), "online", true);
        // More than the library keeps in flight at once, so some wait in its queue.
        for (int n = 0; n < 200; ++n)
            client.publish(QStringLiteral("t/many/%1").arg(n), "x", true);
        client.publish(QStringLiteral("t/status"), "bye", true);
        client.stop();
        QVERIFY(stopped.wait(10000));
    } // the client and its socket are gone here
    // Everything published before the stop reached the broker before the goodbye.
    QVERIFY(sub.waitFor(QStringLiteral("t/status"), "bye"));
    QCOMPARE(sub.count(QStringLiteral("t/many/199")), 1);
    // A clean goodbye: the broker does not publish the last will.
    QVERIFY(publish(broker, QStringLiteral("t/probe"), "after"));
    QVERIFY(sub.waitFor(QStringLiteral("t/probe"), "after"));
    QCOMPARE(sub.count(QStringLiteral("t/status")), 2);
    QVERIFY2(broker.log().contains(QStringLiteral("Received DISCONNECT from tst-mqtt-client")),
             qPrintable(broker.log()));
}

QTEST_GUILESS_MAIN(tst_mqtt_client)
#include "tst_mqtt_client.moc"
