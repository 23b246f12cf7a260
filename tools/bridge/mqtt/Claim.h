// One bridge per base topic: before a bridge acts, it asks on the broker whether another one
// already holds its base topic, over a connection of its own that has no last will (so that a
// bridge that goes away while asking marks nothing offline). A live bridge answers the question;
// a crashed one cannot, so its hold never outlasts it, whatever its retained status still says.
// On the way the claim reads what the broker keeps of the last bridge on this base topic.
#pragma once

#include "MqttClient.h"
#include "Topics.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>

namespace bridge
{

// How long a starting bridge waits for an answer. A live bridge answers within milliseconds;
// the rest is room for a loaded machine, since a false "nobody" means two bridges that fight.
inline constexpr int kClaimWaitMs = 2000;

// A live bridge's answer: who holds the base topic.
struct ClaimAnswer {
    QString token;    // the holder's token of this run
    QString clientId; // for the line that names it
    QString host;
    friend bool operator==(const ClaimAnswer &, const ClaimAnswer &) = default;
};
QByteArray claimAnswerPayload(const ClaimAnswer &answer);
// Anything but an answer as written above gives nothing.
std::optional<ClaimAnswer> readClaimAnswer(const QByteArray &payload);

// A random token for one run of a bridge.
QString newClaimToken();

class Claim : public QObject
{
    Q_OBJECT

  public:
    // options: the bridge's own (broker, user, TLS); the claim connects without a will and
    // under a client ID of its own. extraTopic: a retained topic to read on the way (empty:
    // none); its payload comes with claimed().
    Claim(const MqttClientOptions &options, const Topics &topics, const QString &token,
          const QString &extraTopic, QObject *parent = nullptr);

    bool start(QString *error);
    // Gives up (the bridge stops): the connection is closed, then ended() comes.
    void abandon();

  signals:
    // Nobody answered: the base topic is this bridge's. extra: the retained payload of
    // extraTopic, null when there was none.
    void claimed(const QByteArray &extra);
    // Another bridge holds it (or starts at the same moment and goes first); by names it.
    void held(const QString &by);
    void ended(); // after abandon()
    // The claim's connection attempts, for the log.
    void disconnected(const QString &reason, int delayMs);

  private:
    enum class Outcome { Claimed, Held, Abandoned };
    void onMessage(const QString &topic, const QByteArray &payload, bool retained);
    void finish(Outcome outcome, const QString &by = {});

    Topics m_topics;
    QString m_token;
    QString m_extraTopic;
    QByteArray m_extra;
    MqttClient *m_client;
    QTimer m_wait;
    bool m_done = false;
};

} // namespace bridge
