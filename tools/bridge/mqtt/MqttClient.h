// An MQTT client on libmosquitto that runs in the Qt event loop: its socket is watched by
// QSocketNotifier (read always, write while the library has bytes to send), its housekeeping
// runs on a timer, and its callbacks only queue events that the Qt side handles afterwards.
// It reconnects with backoff and publishes every retained topic again after each reconnect.
// A connection that fails says why, TLS reasons included.
#pragma once

#include "BridgeConfig.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <deque>

struct mosquitto;
struct mosquitto_message;
struct ssl_st;

namespace bridge
{

struct MqttClientOptions {
    QString host = QStringLiteral("localhost");
    quint16 port = 1883;
    MqttProtocol protocol = MqttProtocol::V311;
    QString clientId;
    QString username; // empty: no user name and no password
    QByteArray password;
    QString tlsCa; // empty: plain TCP
    int keepAliveSeconds = 60;
    QString willTopic; // empty: no last will; else the will is retained, QoS 1
    QByteArray willPayload;
    int reconnectMinMs = 1000; // first delay after a lost or failed connection
    int reconnectMaxMs = 30000;
    // A connection the broker closes sooner than this after accepting it is a short one; the
    // attempts go on backing off until one lasts.
    int shortConnectionMs = 5000;
    // After this many short ones in a row, the broker most likely hands the client ID to another
    // client each time one connects (two bridges with one client_id): said once, and the
    // attempts back off up to takeoverBackoffMaxMs, so that the two stop knocking each other off
    // every second.
    int takeoverCount = 3;
    int takeoverBackoffMaxMs = 5 * 60 * 1000;
};

class MqttClient : public QObject
{
    Q_OBJECT

  public:
    explicit MqttClient(const MqttClientOptions &options, QObject *parent = nullptr);
    ~MqttClient() override;

    // Sets the library up and makes the first connection attempt; later attempts follow by
    // themselves. False, with *error set, when the options cannot be used (a CA file that
    // the library refuses); nothing is tried then.
    bool start(QString *error);

    // Published now when connected. A retained topic is also kept and published again after
    // every reconnect; an empty payload removes it from the broker (at the next connect when
    // not connected) and from the kept ones. A
    // retained payload equal to the one kept is not sent again (returns false): the state
    // topics change only when the device's state does.
    bool publish(const QString &topic, const QByteArray &payload, bool retain);
    // The payload kept for a retained topic (null when none).
    QByteArray retained(const QString &topic) const { return m_retained.value(topic); }
    // Subscribed now when connected and again after every reconnect.
    void subscribe(const QString &filter);
    // Every kept retained topic published again now (when connected), as after a reconnect:
    // another client may have overwritten them.
    void publishRetainedAgain();

    // Disconnects cleanly once the broker has acknowledged everything published (so no last
    // will, and nothing lost), then emits stopped(). Emits it at once when not connected.
    void stop();

    bool isConnected() const { return m_state == State::Connected; }
    int nextReconnectDelayMs() const { return m_delayMs; }
    int retainedCount() const { return int(m_retained.size()); }
    // Whether library log lines are passed on through libraryLog (for --verbose).
    void setLibraryLogging(bool on) { m_libraryLogging = on; }

  signals:
    void connected(); // after the broker accepted the connection, before the republish
    // The link was lost, refused or could not be made; the next attempt is in delayMs.
    void disconnected(const QString &reason, int delayMs);
    // The connection has lasted shortConnectionMs: the attempts start from reconnectMinMs again.
    void settled();
    // Connections closed right after they were made, again and again: what that most likely
    // means, in one line. Once per run of short connections.
    void takenOver(const QString &line);
    // retained: the broker kept it from before this subscription (an old message).
    void messageReceived(const QString &topic, const QByteArray &payload, bool retained);
    void stopped();
    void libraryLog(const QString &line);

  private:
    enum class State { Idle, Connecting, Connected, Waiting, Stopping, Stopped };
    struct Event {
        enum Kind { Connack, Closed, Message, Published, Log } kind;
        int code = 0; // the result code; with Message, 1 for a retained message
        QString topic;
        QByteArray payload;
    };

    static void onConnect(mosquitto *, void *self, int rc);
    static void onDisconnect(mosquitto *, void *self, int rc);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *message);
    static void onPublish(mosquitto *, void *self, int mid);
    static void onLog(mosquitto *, void *self, int level, const char *text);
    static void onTlsInfo(const ssl_st *ssl, int where, int value);
    void noteTlsFailure(const QString &text);
    void watchTls();

    void queueEvent(Event event);
    void handleEvents();
    void connectNow();
    void linkDown(const QString &reason);
    void afterLibraryCall(int rc);
    void checkSocket(int rc);
    void syncSocket();
    void updateWriteWatch();
    void readReady();
    void writeReady();
    void housekeeping();
    void republish();
    void publishKept();
    void finishStop();
    void sendDisconnect();
    void track(int rc, int mid);

    MqttClientOptions m_options;
    mosquitto *m_mosq = nullptr;
    State m_state = State::Idle;
    int m_delayMs;
    QString m_refusal; // why the broker refused the last attempt, for the disconnect line
    // Why TLS failed in this attempt (the library says so only in its log), for the same line.
    QStringList m_tlsFailure;

    int m_fd = -1;
    QPointer<QSocketNotifier> m_readNotifier;
    QPointer<QSocketNotifier> m_writeNotifier;
    QTimer m_miscTimer;
    QTimer m_reconnectTimer;
    QTimer m_stopTimer;
    QTimer m_settleTimer;       // runs while a new connection is a short one
    int m_shortConnections = 0; // in a row

    std::deque<Event> m_events;
    bool m_eventsScheduled = false;
    bool m_disconnectSent = false;
    bool m_libraryLogging = false;

    QSet<int> m_unacknowledged; // message IDs the broker has not acknowledged yet
    QStringList m_filters;
    QStringList m_retainedOrder; // publish order after a reconnect: first kept, first sent
    QHash<QString, QByteArray> m_retained;
    QStringList m_removals; // retained topics to remove from the broker at the next connect
};

} // namespace bridge
