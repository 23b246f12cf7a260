// The question whether another bridge holds the base topic.
#include "Claim.h"

#include "Log.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSysInfo>

namespace bridge
{

QByteArray claimAnswerPayload(const ClaimAnswer &answer)
{
    QJsonObject object{{QStringLiteral("token"), answer.token},
                       {QStringLiteral("client_id"), answer.clientId},
                       {QStringLiteral("host"), answer.host}};
    if (answer.sinceMs > 0) object.insert(QStringLiteral("since"), answer.sinceMs);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<ClaimAnswer> readClaimAnswer(const QByteArray &payload)
{
    const QJsonDocument doc = QJsonDocument::fromJson(payload);
    const QJsonObject object = doc.object();
    const QJsonValue token = object.value(QStringLiteral("token"));
    if (!token.isString() || token.toString().isEmpty()) return std::nullopt;
    const qint64 since = object.value(QStringLiteral("since")).toInteger();
    return ClaimAnswer{token.toString(), object.value(QStringLiteral("client_id")).toString(),
                       object.value(QStringLiteral("host")).toString(), std::max<qint64>(since, 0)};
}

QString ClaimAnswer::holderText() const
{
    return QStringLiteral("%1 on %2")
        .arg(clientId.isEmpty() ? QStringLiteral("a bridge starting") : printable(clientId),
             printable(host));
}

bool ClaimAnswer::tookItBefore(const ClaimAnswer &other) const
{
    return sinceMs != other.sinceMs ? sinceMs < other.sinceMs : token < other.token;
}

QString newClaimToken()
{
    const quint64 n = QRandomGenerator::system()->generate64();
    return QString::number(n, 16).rightJustified(16, QLatin1Char('0'));
}

Claim::Claim(const MqttClientOptions &options, const Topics &topics, const QString &token,
             const QString &extraTopic, QObject *parent)
    : QObject(parent), m_topics(topics), m_token(token), m_extraTopic(extraTopic)
{
    MqttClientOptions own = options;
    own.clientId.clear(); // one the library makes up: never the bridge's, never another claim's
    own.willTopic.clear();
    m_client = new MqttClient(own, this);
    m_client->subscribe(topics.bridgePing());
    m_client->subscribe(topics.bridgePong());
    if (!extraTopic.isEmpty()) m_client->subscribe(extraTopic);
    connect(m_client, &MqttClient::connected, this, [this] {
        // Queued, so that the subscriptions the client makes on connecting go out first: a
        // bridge that asks later is then always heard by this one.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (m_done) return;
                m_client->publish(m_topics.bridgePing(), m_token.toUtf8(), false);
                m_wait.start();
            },
            Qt::QueuedConnection);
    });
    connect(m_client, &MqttClient::disconnected, this, [this](const QString &why, int delayMs) {
        m_wait.stop(); // the question is asked again on the next connection
        emit disconnected(why, delayMs);
    });
    connect(m_client, &MqttClient::messageReceived, this, &Claim::onMessage);
    m_wait.setSingleShot(true);
    m_wait.setInterval(kClaimWaitMs);
    connect(&m_wait, &QTimer::timeout, this, [this] { finish(Outcome::Claimed); });
}

bool Claim::start(QString *error)
{
    return m_client->start(error);
}

void Claim::abandon()
{
    finish(Outcome::Abandoned);
}

void Claim::onMessage(const QString &topic, const QByteArray &payload, bool retained)
{
    if (m_done) return;
    if (topic == m_extraTopic) {
        if (retained) m_extra = payload;
        return;
    }
    if (retained) return; // questions and answers are never kept; one that was is no answer
    if (topic == m_topics.bridgePong()) {
        const auto answer = readClaimAnswer(payload);
        if (answer && answer->token != m_token) finish(Outcome::Held, answer->holderText());
        return;
    }
    if (topic != m_topics.bridgePing() || payload == m_token.toUtf8()) return;
    // A holder asking again after a reconnect: it holds the base topic.
    if (const auto holder = readClaimAnswer(payload); holder && holder->sinceMs > 0) {
        finish(Outcome::Held, holder->holderText());
        return;
    }
    // Another bridge asks while this one does: the smaller token goes first. It may not have
    // heard this one's question, so it is told.
    if (QString::fromUtf8(payload) < m_token) {
        finish(Outcome::Held, QStringLiteral("a bridge starting at the same moment"));
    } else {
        m_client->publish(m_topics.bridgePong(),
                          claimAnswerPayload({m_token, QString(), QSysInfo::machineHostName()}),
                          false);
    }
}

void Claim::finish(Outcome outcome, const QString &by)
{
    if (m_done) return;
    m_done = true;
    m_wait.stop();
    // The answer goes out before the connection closes: stop() waits for what was published.
    connect(m_client, &MqttClient::stopped, this, [this, outcome, by] {
        switch (outcome) {
        case Outcome::Claimed:
            emit claimed(m_extra);
            break;
        case Outcome::Held:
            emit held(by);
            break;
        case Outcome::Abandoned:
            emit ended();
            break;
        }
    });
    m_client->stop();
}

ClaimHold::ClaimHold(MqttClient *client, const Topics &topics, const ClaimAnswer &self,
                     QObject *parent)
    : QObject(parent), m_client(client), m_topics(topics), m_self(self)
{
    m_client->subscribe(topics.bridgePing());
    m_client->subscribe(topics.bridgePong());
    // Queued, as with the claim: the subscriptions made on connecting go out first.
    connect(m_client, &MqttClient::connected, this, [this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!m_yielded)
                    m_client->publish(m_topics.bridgePing(), claimAnswerPayload(m_self), false);
            },
            Qt::QueuedConnection);
    });
}

bool ClaimHold::handles(const QString &topic) const
{
    return topic == m_topics.bridgePing() || topic == m_topics.bridgePong();
}

void ClaimHold::answer()
{
    m_client->publish(m_topics.bridgePong(), claimAnswerPayload(m_self), false);
}

void ClaimHold::onMessage(const QString &topic, const QByteArray &payload, bool retained)
{
    if (retained || m_yielded || !handles(topic)) return;
    const auto other = readClaimAnswer(payload);
    if (other && other->token == m_self.token) return; // this bridge's own
    if (!other || other->sinceMs == 0) {
        // A starting bridge asks (its token alone), or answers another starting one.
        if (topic == m_topics.bridgePing() && payload != m_self.token.toUtf8()) {
            answer();
            emit asked();
        }
        return;
    }
    // Another holder: asking again after a reconnect, or answering this one's question.
    if (other->tookItBefore(m_self)) {
        m_yielded = true;
        emit yielded(other->holderText());
        return;
    }
    answer(); // it learns that it came later
    emit overruled();
}

} // namespace bridge
