// What the web API's tests drive the real quessa-bridge with: the program itself with a config
// of the test's making, an HTTP client and a WebSocket client on Boost.Beast (each blocking call
// runs on a thread of its own while the test's event loop, and the simulators in it, keep
// running), and raw TCP connections for the limits.
#pragma once

#include "BridgeProcess.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace webtest
{

inline constexpr int kWaitMs = 15000;

// quessa-bridge with MQTT off and its panel on 127.0.0.1 at a free port, its log kept.
class BridgeProgram : public bridgetest::BridgeProcess
{
  public:
    // Starts the program with "[mqtt]" and `mqtt` (MQTT off by default), "[web] listen =
    // 127.0.0.1:0" and `web` (more [web] keys; plain HTTP by default) and [bridge] (a fast poll,
    // no search) followed by `sections`, which may begin with more [bridge] keys (poll_interval
    // among them); true once it names the panel's port.
    // dir() is the config's folder, for the users file and the TLS pair.
    bool start(const QByteArray &sections, QString *error, const QByteArray &web = "tls = off\n",
               const QByteArray &mqtt = "host =\n");
    // Starts it with exactly this config; for configs that must be refused.
    bool startRaw(const QByteArray &config, QString *error)
    {
        return BridgeProcess::start(config, error);
    }
    quint16 port() const { return m_port; }

  private:
    quint16 m_port = 0;
};

QByteArray boardSection(const QByteArray &id, const QHostAddress &address, quint16 port,
                        const QByteArray &extra = {});
QByteArray moduleSection(const QByteArray &id, const QHostAddress &address, quint16 port);

struct HttpCall {
    std::string method = "GET";
    std::string target;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // beyond Host (and Content-Type
                                                              // application/json with a body)
    std::string from = "127.0.0.1";                           // the client's own address
    std::string to = "127.0.0.1"; // the service's address (IPv6 without brackets)
    bool json = true;             // a body goes with Content-Type: application/json
    // Non-empty: over TLS, the service's chain verified against this CA file (PEM) and its
    // name against `to`, as curl --cacert does.
    std::string caFile;
};

struct HttpAnswer {
    int status = 0;                             // 0: no answer (error says why)
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    std::string error;
    QJsonDocument json() const { return QJsonDocument::fromJson(QByteArray::fromStdString(body)); }
    QJsonObject object() const { return json().object(); }
    QString header(const std::string &name) const;
};

// Runs f on a thread of its own while this thread's event loop keeps running.
void offThread(const std::function<void()> &f, int timeoutMs = 60000);

// One request on a connection of its own.
HttpAnswer fetch(quint16 port, const HttpCall &call);
// Several at once, each on its own connection and thread; answers in the order of the calls.
std::vector<HttpAnswer> fetchAll(quint16 port, const std::vector<HttpCall> &calls);

HttpCall post(const std::string &target, const std::string &body);

// A WebSocket at /api/ws, read on a thread of its own into a list of messages.
class SocketClient
{
  public:
    SocketClient();
    ~SocketClient();
    // Opens the socket; false with *error the reason (a refused opening's status included).
    bool open(quint16 port, const std::string &origin, std::string *error,
              const std::vector<std::pair<std::string, std::string>> &headers = {});
    // Sends one text message; true once it is written.
    bool send(const std::string &text);
    QList<QJsonObject> messages() const;
    // Waits (the event loop running) for a message that pred accepts; returns it, or an empty
    // object after timeoutMs.
    QJsonObject waitFor(const std::function<bool(const QJsonObject &)> &pred,
                        int timeoutMs = kWaitMs);
    bool isClosed() const;

  private:
    struct State;
    std::shared_ptr<State> d;
    std::thread m_thread;
};

// A raw TCP connection to the panel, for what no client library sends.
class RawConnection
{
  public:
    bool open(quint16 port, const QHostAddress &from = QHostAddress::LocalHost);
    void send(const QByteArray &bytes);
    // Waits until what was sent has left for the service (or the connection is gone).
    void drain(int timeoutMs = kWaitMs);
    // True once the service has closed the connection (or reset it).
    bool waitClosed(int timeoutMs = kWaitMs);
    bool isOpen() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    QByteArray received() const { return m_received; }

  private:
    QTcpSocket m_socket;
    QByteArray m_received;
};

// Connections that an attacker holds open from many addresses: each connects and then sends
// `opening` (nothing: a bare connect; a few bytes: a TLS hello that never ends), and whenever
// the service closes one, it is opened again at once from the same address. On a thread of
// its own from construction to destruction.
class Holders
{
  public:
    Holders(std::vector<std::string> from, std::string to, quint16 port, QByteArray opening = {});
    ~Holders();
    Holders(const Holders &) = delete;
    Holders &operator=(const Holders &) = delete;
    int open() const { return m_open; }
    int reopened() const { return m_reopened; }

  private:
    int connectFrom(const std::string &from) const;
    void run();

    const std::vector<std::string> m_from;
    const std::string m_to;
    const quint16 m_port;
    const QByteArray m_opening;
    std::vector<int> m_fds;
    std::atomic<bool> m_stop = false;
    std::atomic<int> m_open = 0;
    std::atomic<int> m_reopened = 0;
    std::thread m_thread;
};

// Whether an answer carries any CORS header (Access-Control-*); the panel never sends one.
bool hasCorsHeader(const HttpAnswer &a);

// The devices of GET /api/devices by ID.
QJsonObject deviceOf(const HttpAnswer &devices, const QString &id);

} // namespace webtest
