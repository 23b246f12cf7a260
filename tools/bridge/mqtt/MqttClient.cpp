// libmosquitto in the Qt event loop.
#include "MqttClient.h"

#include <mosquitto.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace bridge
{
namespace
{

constexpr int kQos = 1;
constexpr int kMiscIntervalMs = 500;  // keep-alive pings and retries; seconds are enough
constexpr int kStopWaitMs = 3000;     // longest wait for the DISCONNECT to go out
constexpr int kMaxPacketsPerCall = 1; // the library reads and writes what it can either way
constexpr int kMaxTlsRounds = 64;     // reads of TLS data already received, per wake-up

void initLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// Where the TLS layer of a connection finds its client, for the info callback.
int tlsClientIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// The reason in a library error line: "Error: host name verification failed." and
// "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed" give
// "host name verification failed" and "certificate verify failed".
QString libraryErrorReason(QString line)
{
    if (line.startsWith(QStringLiteral("OpenSSL Error")))
        line = line.mid(line.lastIndexOf(QLatin1Char(':')) + 1);
    else if (line.startsWith(QStringLiteral("Error: ")))
        line = line.mid(7);
    line = line.trimmed();
    if (line.endsWith(QLatin1Char('.'))) line.chop(1);
    return line;
}

} // namespace

MqttClient::MqttClient(const MqttClientOptions &options, QObject *parent)
    : QObject(parent), m_options(options), m_delayMs(options.reconnectMinMs)
{
    m_miscTimer.setInterval(kMiscIntervalMs);
    connect(&m_miscTimer, &QTimer::timeout, this, &MqttClient::housekeeping);
    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &MqttClient::connectNow);
    m_settleTimer.setSingleShot(true);
    connect(&m_settleTimer, &QTimer::timeout, this, [this] {
        m_shortConnections = 0;
        m_delayMs = m_options.reconnectMinMs;
        emit settled();
    });
    m_stopTimer.setSingleShot(true);
    connect(&m_stopTimer, &QTimer::timeout, this, [this] {
        // The broker is slow to acknowledge: say goodbye all the same, so that it does not
        // publish the last will over what was just published.
        sendDisconnect();
        finishStop();
    });
}

MqttClient::~MqttClient()
{
    delete m_readNotifier;
    delete m_writeNotifier;
    if (m_mosq) mosquitto_destroy(m_mosq);
}

bool MqttClient::start(QString *error)
{
    initLibrary();
    const QByteArray clientId = m_options.clientId.toUtf8();
    m_mosq = mosquitto_new(clientId.isEmpty() ? nullptr : clientId.constData(), true, this);
    if (!m_mosq) {
        *error = QStringLiteral("cannot make an MQTT client");
        return false;
    }
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION,
                         m_options.protocol == MqttProtocol::V5 ? MQTT_PROTOCOL_V5
                                                                : MQTT_PROTOCOL_V311);
    // States and commands are small messages that should go out at once, not wait for the
    // acknowledgement of the one before (Nagle), which costs tens of milliseconds each.
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(m_mosq, &MqttClient::onConnect);
    mosquitto_disconnect_callback_set(m_mosq, &MqttClient::onDisconnect);
    mosquitto_message_callback_set(m_mosq, &MqttClient::onMessage);
    mosquitto_publish_callback_set(m_mosq, &MqttClient::onPublish);
    mosquitto_log_callback_set(m_mosq, &MqttClient::onLog);

    if (!m_options.username.isEmpty()) {
        const QByteArray user = m_options.username.toUtf8();
        const int rc = mosquitto_username_pw_set(
            m_mosq, user.constData(),
            m_options.password.isNull() ? nullptr : m_options.password.constData());
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("user name: %1").arg(QString::fromUtf8(mosquitto_strerror(rc)));
            return false;
        }
    }
    if (!m_options.tlsCa.isEmpty()) {
        const QByteArray ca = m_options.tlsCa.toLocal8Bit();
        const int rc =
            mosquitto_tls_set(m_mosq, ca.constData(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("tls_ca %1: %2")
                         .arg(m_options.tlsCa, QString::fromUtf8(mosquitto_strerror(rc)));
            return false;
        }
    }
    if (!m_options.willTopic.isEmpty()) {
        const QByteArray topic = m_options.willTopic.toUtf8();
        mosquitto_will_set(m_mosq, topic.constData(), int(m_options.willPayload.size()),
                           m_options.willPayload.constData(), kQos, true);
    }
    m_miscTimer.start();
    connectNow();
    return true;
}

// --- Library callbacks: they run inside mosquitto_loop_* calls, so they only queue. ---

void MqttClient::onConnect(mosquitto *, void *self, int rc)
{
    static_cast<MqttClient *>(self)->queueEvent({Event::Connack, rc, {}, {}});
}

void MqttClient::onDisconnect(mosquitto *, void *self, int rc)
{
    static_cast<MqttClient *>(self)->queueEvent({Event::Closed, rc, {}, {}});
}

void MqttClient::onMessage(mosquitto *, void *self, const mosquitto_message *message)
{
    static_cast<MqttClient *>(self)->queueEvent(
        {Event::Message, message->retain ? 1 : 0, QString::fromUtf8(message->topic),
         QByteArray(static_cast<const char *>(message->payload), message->payloadlen)});
}

void MqttClient::onPublish(mosquitto *, void *self, int mid)
{
    static_cast<MqttClient *>(self)->queueEvent({Event::Published, mid, {}, {}});
}

void MqttClient::onLog(mosquitto *mosq, void *self, int level, const char *text)
{
    auto *client = static_cast<MqttClient *>(self);
    // Only here does the library tell why a TLS connection failed (its result code says "A TLS
    // error occurred." or "The connection was lost."): kept for the line that the link is down.
    if (level == MOSQ_LOG_ERR && !client->m_options.tlsCa.isEmpty()) {
        // The verification's own reason first. The handshake of a connection may run whole
        // inside the library's connect call, before the info callback is set on it; the failed
        // connection is still there while the library says so.
        if (const auto *ssl = static_cast<const SSL *>(mosquitto_ssl_get(mosq))) {
            const long verify = SSL_get_verify_result(ssl);
            if (verify != X509_V_OK && verify != X509_V_ERR_UNSPECIFIED)
                client->noteTlsFailure(QString::fromUtf8(X509_verify_cert_error_string(verify)));
        }
        client->noteTlsFailure(libraryErrorReason(QString::fromUtf8(text)));
    }
    if (client->m_libraryLogging)
        client->queueEvent({Event::Log, level, QString::fromUtf8(text), {}});
}

void MqttClient::noteTlsFailure(const QString &text)
{
    if (!text.isEmpty() && !m_tlsFailure.contains(text)) m_tlsFailure.append(text);
}

// The TLS layer's own account of an alert it sends or gets: with a certificate it refused, the
// verification's reason ("unable to get local issuer certificate", "certificate has expired"),
// which the library's log leaves out.
void MqttClient::onTlsInfo(const SSL *ssl, int where, int value)
{
    const bool alert = where & SSL_CB_ALERT;
    // The handshake's end: also when the alert could not be sent (the broker was faster to
    // close), the verification's result is there.
    const bool failedEnd = (where & SSL_CB_EXIT) && value <= 0;
    if (!alert && !failedEnd) return;
    auto *client = static_cast<MqttClient *>(SSL_get_ex_data(ssl, tlsClientIndex()));
    if (!client) return;
    const long verify = SSL_get_verify_result(ssl);
    // "Unspecified" is what the library's own host name check leaves; it says that itself.
    if ((failedEnd || (where & SSL_CB_WRITE)) && verify != X509_V_OK &&
        verify != X509_V_ERR_UNSPECIFIED)
        client->noteTlsFailure(QString::fromUtf8(X509_verify_cert_error_string(verify)));
    else if (alert && (where & SSL_CB_READ))
        client->noteTlsFailure(QStringLiteral("the broker sent the alert '%1'")
                                   .arg(QString::fromUtf8(SSL_alert_desc_string_long(value))));
}

void MqttClient::queueEvent(Event event)
{
    m_events.push_back(std::move(event));
    if (!m_eventsScheduled) {
        m_eventsScheduled = true;
        QMetaObject::invokeMethod(this, &MqttClient::handleEvents, Qt::QueuedConnection);
    }
}

void MqttClient::handleEvents()
{
    m_eventsScheduled = false;
    while (!m_events.empty()) {
        const Event event = std::move(m_events.front());
        m_events.pop_front();
        switch (event.kind) {
        case Event::Connack:
            if (event.code == 0) {
                if (m_state != State::Connecting) break;
                m_state = State::Connected;
                m_settleTimer.start(m_options.shortConnectionMs);
                m_refusal.clear();
                emit connected();
                republish();
            } else {
                m_refusal = QString::fromUtf8(m_options.protocol == MqttProtocol::V5
                                                  ? mosquitto_reason_string(event.code)
                                                  : mosquitto_connack_string(event.code));
            }
            break;
        case Event::Closed:
            if (m_state == State::Stopping) {
                finishStop();
            } else {
                linkDown(!m_refusal.isEmpty() ? QStringLiteral("refused: ") + m_refusal
                                              : QString::fromUtf8(mosquitto_strerror(event.code)));
            }
            break;
        case Event::Message:
            if (m_state == State::Connected)
                emit messageReceived(event.topic, event.payload, event.code != 0);
            break;
        case Event::Published:
            m_unacknowledged.remove(event.code);
            if (m_state == State::Stopping && m_unacknowledged.isEmpty()) sendDisconnect();
            break;
        case Event::Log:
            emit libraryLog(event.topic);
            break;
        }
    }
    checkSocket(MOSQ_ERR_CONN_LOST);
}

// The library makes the TLS layer of a connection attempt once the TCP connection is up, in
// connect or in a later loop call; the handshake itself runs in loop calls after that.
void MqttClient::watchTls()
{
    auto *ssl = static_cast<SSL *>(mosquitto_ssl_get(m_mosq));
    if (!ssl || SSL_get_ex_data(ssl, tlsClientIndex()) == this) return;
    SSL_set_ex_data(ssl, tlsClientIndex(), this);
    SSL_set_info_callback(ssl, &MqttClient::onTlsInfo);
}

// The library closes its socket when the connection breaks and says so through the close
// callback; should a close come without one, the link is down all the same.
void MqttClient::checkSocket(int rc)
{
    if (m_state == State::Connecting) watchTls();
    if (m_events.empty() && mosquitto_socket(m_mosq) < 0 &&
        (m_state == State::Connecting || m_state == State::Connected)) {
        linkDown(!m_refusal.isEmpty() ? QStringLiteral("refused: ") + m_refusal
                                      : QString::fromUtf8(mosquitto_strerror(rc)));
    }
    syncSocket();
}

// --- Connection ---

void MqttClient::connectNow()
{
    if (m_state == State::Stopping || m_state == State::Stopped) return;
    m_refusal.clear();
    m_tlsFailure.clear();
    m_state = State::Connecting;
    const QByteArray host = m_options.host.toUtf8();
    const int rc = mosquitto_connect_async(m_mosq, host.constData(), m_options.port,
                                           m_options.keepAliveSeconds);
    watchTls();
    if (rc != MOSQ_ERR_SUCCESS) {
        linkDown(rc == MOSQ_ERR_ERRNO ? QString::fromLocal8Bit(std::strerror(errno))
                                      : QString::fromUtf8(mosquitto_strerror(rc)));
    }
    syncSocket();
}

// The one place a lost, refused or failed connection ends up: tell, and try again later.
void MqttClient::linkDown(const QString &libraryReason)
{
    if (m_state != State::Connecting && m_state != State::Connected) return;
    QString reason = libraryReason;
    if (m_state == State::Connecting && !m_tlsFailure.isEmpty()) {
        reason = QStringLiteral("TLS: ") + m_tlsFailure.join(QStringLiteral(": "));
    } else if (m_state == State::Connecting && m_options.tlsCa.isEmpty() &&
               libraryReason == QString::fromUtf8(mosquitto_strerror(MOSQ_ERR_CONN_LOST))) {
        // The connection was made and closed before the broker answered: what a TLS port does
        // with plain MQTT.
        reason = QStringLiteral("the broker closed the connection without an answer; is port %1 "
                                "a TLS port (then set tls_ca)?")
                     .arg(m_options.port);
    }
    // The library's texts are sentences ("The connection was lost."); the reason goes into a
    // line that goes on after it.
    if (reason.endsWith(QLatin1Char('.'))) reason.chop(1);
    const bool wasShort = m_state == State::Connected && m_settleTimer.isActive();
    m_settleTimer.stop();
    if (wasShort) ++m_shortConnections;
    const bool inTakeovers = m_shortConnections >= m_options.takeoverCount;
    m_state = State::Waiting;
    m_unacknowledged.clear(); // everything kept goes out again after the reconnect
    syncSocket();
    const int delay = m_delayMs;
    m_delayMs = std::min(m_delayMs * 2, inTakeovers ? m_options.takeoverBackoffMaxMs
                                                    : std::max(m_options.reconnectMaxMs, delay));
    m_reconnectTimer.start(delay);
    emit disconnected(reason, delay);
    if (wasShort && m_shortConnections == m_options.takeoverCount) {
        emit takenOver(
            QStringLiteral("the broker closed the connection %1 times in a row right after "
                           "accepting it: another client most likely connects with the same "
                           "client ID '%2' (a copied config?); trying less often, up to every "
                           "%3 s")
                .arg(m_shortConnections)
                .arg(m_options.clientId)
                .arg(m_options.takeoverBackoffMaxMs / 1000));
    }
}

void MqttClient::republish()
{
    for (const QString &filter : std::as_const(m_filters)) {
        const QByteArray f = filter.toUtf8();
        afterLibraryCall(mosquitto_subscribe(m_mosq, nullptr, f.constData(), kQos));
    }
    // Removals first: a discovery config removed makes room for one that reuses its unique ID.
    for (const QString &topic : std::exchange(m_removals, {})) {
        const QByteArray t = topic.toUtf8();
        int mid = 0;
        const int rc = mosquitto_publish(m_mosq, &mid, t.constData(), 0, nullptr, kQos, true);
        track(rc, mid);
    }
    publishKept();
}

void MqttClient::publishRetainedAgain()
{
    if (m_state == State::Connected) publishKept();
}

void MqttClient::publishKept()
{
    for (const QString &topic : std::as_const(m_retainedOrder)) {
        const QByteArray t = topic.toUtf8();
        const QByteArray &payload = m_retained[topic];
        int mid = 0;
        const int rc = mosquitto_publish(m_mosq, &mid, t.constData(), int(payload.size()),
                                         payload.constData(), kQos, true);
        track(rc, mid);
    }
    updateWriteWatch();
}

bool MqttClient::publish(const QString &topic, const QByteArray &payload, bool retain)
{
    if (retain) {
        const auto kept = m_retained.constFind(topic);
        if (kept != m_retained.constEnd() && *kept == payload) return false;
        if (payload.isEmpty()) {
            if (kept != m_retained.constEnd()) {
                m_retained.remove(topic);
                m_retainedOrder.removeOne(topic);
            }
        } else {
            if (!m_retained.contains(topic)) m_retainedOrder.append(topic);
            m_retained.insert(topic, payload);
            m_removals.removeOne(topic);
        }
    }
    if (m_state != State::Connected && !(m_state == State::Stopping && !m_disconnectSent)) {
        // Kept ones go out with the republish after the next connect; so does a removal, which
        // would otherwise be lost while the broker is away.
        if (retain && payload.isEmpty() && !m_removals.contains(topic)) m_removals.append(topic);
        return true;
    }
    const QByteArray t = topic.toUtf8();
    int mid = 0;
    const int rc = mosquitto_publish(m_mosq, &mid, t.constData(), int(payload.size()),
                                     payload.constData(), kQos, retain);
    track(rc, mid); // two statements: mid is set by the call
    updateWriteWatch();
    return true;
}

void MqttClient::subscribe(const QString &filter)
{
    if (!m_filters.contains(filter)) m_filters.append(filter);
    if (m_state != State::Connected) return;
    const QByteArray f = filter.toUtf8();
    afterLibraryCall(mosquitto_subscribe(m_mosq, nullptr, f.constData(), kQos));
    updateWriteWatch();
}

void MqttClient::stop()
{
    if (m_state == State::Stopping || m_state == State::Stopped) return;
    m_reconnectTimer.stop();
    if (m_state == State::Connected) {
        m_state = State::Stopping;
        m_stopTimer.start(kStopWaitMs);
        if (m_unacknowledged.isEmpty()) sendDisconnect();
        return;
    }
    m_state = State::Stopping;
    QMetaObject::invokeMethod(this, &MqttClient::finishStop, Qt::QueuedConnection);
}

void MqttClient::sendDisconnect()
{
    if (m_disconnectSent) return;
    m_disconnectSent = true;
    afterLibraryCall(mosquitto_disconnect(m_mosq));
    updateWriteWatch();
}

void MqttClient::track(int rc, int mid)
{
    if (rc == MOSQ_ERR_SUCCESS)
        m_unacknowledged.insert(mid);
    else
        afterLibraryCall(rc);
}

void MqttClient::finishStop()
{
    if (m_state == State::Stopped) return;
    m_state = State::Stopped;
    m_stopTimer.stop();
    m_miscTimer.stop();
    delete m_readNotifier;
    delete m_writeNotifier;
    m_fd = -1;
    emit stopped();
}

// --- The socket in the event loop ---

// A publish or subscribe that found the connection broken: the close callback follows (or has
// come) and handles it.
void MqttClient::afterLibraryCall(int rc)
{
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) checkSocket(rc);
}

// The library makes a new socket for every connection attempt: watch the current one.
void MqttClient::syncSocket()
{
    const int fd = m_state == State::Stopped ? -1 : mosquitto_socket(m_mosq);
    if (fd != m_fd) {
        // A notifier may be the sender of the call that got here: delete it later.
        if (m_readNotifier) {
            m_readNotifier->setEnabled(false);
            m_readNotifier->deleteLater();
        }
        if (m_writeNotifier) {
            m_writeNotifier->setEnabled(false);
            m_writeNotifier->deleteLater();
        }
        m_fd = fd;
        if (fd >= 0) {
            m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
            connect(m_readNotifier, &QSocketNotifier::activated, this, &MqttClient::readReady);
            m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
            connect(m_writeNotifier, &QSocketNotifier::activated, this, &MqttClient::writeReady);
        }
    }
    updateWriteWatch();
}

void MqttClient::updateWriteWatch()
{
    if (m_writeNotifier) m_writeNotifier->setEnabled(m_fd >= 0 && mosquitto_want_write(m_mosq));
}

void MqttClient::readReady()
{
    if (m_fd < 0) return;
    int rc = mosquitto_loop_read(m_mosq, kMaxPacketsPerCall);
    // With TLS, what the library read from the socket may hold more than it has handled; the
    // socket then shows nothing new and the notifier would not wake us for it.
    auto *ssl = static_cast<SSL *>(mosquitto_ssl_get(m_mosq));
    for (int i = 0; i < kMaxTlsRounds && rc == MOSQ_ERR_SUCCESS && ssl && SSL_pending(ssl) > 0;
         ++i) {
        rc = mosquitto_loop_read(m_mosq, kMaxPacketsPerCall);
        ssl = static_cast<SSL *>(mosquitto_ssl_get(m_mosq));
    }
    checkSocket(rc);
}

void MqttClient::writeReady()
{
    if (m_fd < 0) return;
    checkSocket(mosquitto_loop_write(m_mosq, kMaxPacketsPerCall));
}

void MqttClient::housekeeping()
{
    if (m_fd < 0) return;
    checkSocket(mosquitto_loop_misc(m_mosq));
}

} // namespace bridge
