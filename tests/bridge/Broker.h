// Test fixture: the real mosquitto broker on a free loopback port, started from a config file
// this fixture writes, and the real mosquitto_sub / mosquitto_pub clients as processes. The
// bridge is judged through these, never through its own code.
#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace brokertest
{

// A free TCP port on 127.0.0.1 (taken by nothing at the moment of asking).
quint16 freeLoopbackPort();

struct BrokerOptions {
    QString username; // with a user: anonymous clients are refused
    QString password;
    bool tls = false;        // the listener speaks TLS with a certificate of a CA the fixture makes
    bool tcpNoDelay = false; // the broker's set_tcp_nodelay (off by default)
};

class Broker
{
  public:
    Broker();
    ~Broker();

    // Starts mosquitto and waits until it takes connections. False with *error set otherwise.
    bool start(const BrokerOptions &options, QString *error);
    bool start(QString *error) { return start(BrokerOptions(), error); }
    // Kills the broker (no goodbye to clients) and starts a fresh one on the same port,
    // with nothing retained.
    bool restart(QString *error);
    void stop();
    bool isRunning() const;

    quint16 port() const { return m_port; }
    const BrokerOptions &options() const { return m_options; }
    // The CA certificate that signed the broker's (with tls).
    QString caFile() const { return m_dir.filePath(QStringLiteral("ca.crt")); }
    // What the broker printed, for failure messages.
    QString log() const;
    QString dir() const { return m_dir.path(); }

    // Connection arguments for mosquitto_sub / mosquitto_pub.
    QStringList clientArguments() const;

  private:
    bool writeFiles(QString *error);
    bool launch(QString *error);

    QTemporaryDir m_dir;
    BrokerOptions m_options;
    quint16 m_port = 0;
    std::unique_ptr<QProcess> m_process;
};

// One message as mosquitto_sub printed it.
struct Message {
    bool retained = false;
    QString topic;
    QByteArray payload;
};

// mosquitto_sub on one or more topic filters, printing every message it gets.
class Subscriber
{
  public:
    explicit Subscriber(const Broker &broker, const QStringList &filters = {QStringLiteral("#")});
    ~Subscriber();

    // Starts the client and waits until its subscription is in place (a retained probe message
    // reaches it).
    bool start(QString *error);

    QList<Message> messages(); // everything so far
    // The last payload seen on topic, or a null QByteArray.
    QByteArray last(const QString &topic);
    // Waits until a message on topic (with payload, when given) has come; true if it has.
    bool waitFor(const QString &topic, const QByteArray &payload = QByteArray(),
                 int timeoutMs = 10000);
    // Waits until topic's latest payload is `payload`.
    bool waitForLast(const QString &topic, const QByteArray &payload, int timeoutMs = 10000);
    // Every payload that came on topic, in order.
    QList<QByteArray> payloads(const QString &topic);
    // How many messages came on topic.
    int count(const QString &topic);
    // Messages on topics below prefix (prefix included).
    QList<Message> below(const QString &prefix);
    void clear();

  private:
    void read();

    const Broker &m_broker;
    QStringList m_filters;
    QProcess m_process;
    QByteArray m_buffer;
    QList<Message> m_messages;
};

// mosquitto_pub -l: one message per line, on one connection, as fast as it goes.
bool publishLines(const Broker &broker, const QString &topic, const QList<QByteArray> &lines);

// mosquitto_pub: one message; true when the client succeeded.
bool publish(const Broker &broker, const QString &topic, const QByteArray &payload,
             bool retain = false);

} // namespace brokertest
