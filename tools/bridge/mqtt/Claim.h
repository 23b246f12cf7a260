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
    // When it took the base topic (ms since the epoch); 0 for a bridge that is still asking.
    // Of two that hold it, the one that took it later gives way.
    qint64 sinceMs = 0;
    friend bool operator==(const ClaimAnswer &, const ClaimAnswer &) = default;
    // "tst-bridge on host", for log lines.
    QString holderText() const;
    // Whether this holder took the base topic before other did (the earlier time, or the smaller
    // token at the same time).
    bool tookItBefore(const ClaimAnswer &other) const;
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

// The base topic after the claim: a bridge holds it only while no other one does. Two can come
// to hold it when one starts while the broker is away (it finds nobody to ask, and the other
// cannot answer). So the holder asks again on every reconnection, with its answer, and answers
// every question at any time; of two holders, the one that took the base topic later gives way.
class ClaimHold : public QObject
{
    Q_OBJECT

  public:
    // client: the bridge's own connection; the hold subscribes to the question and the answers.
    ClaimHold(MqttClient *client, const Topics &topics, const ClaimAnswer &self,
              QObject *parent = nullptr);

    // Whether topic is the claim's (the bridge's ping and pong), which the bridge leaves to it.
    bool handles(const QString &topic) const;
    void onMessage(const QString &topic, const QByteArray &payload, bool retained);

  signals:
    void asked(); // a starting bridge asked and was told that this one holds the base topic
    // Another bridge took the base topic before this one: this one gives way. by names it.
    void yielded(const QString &by);
    // This one told a later holder to give way: what it published may have been overwritten.
    void overruled();

  private:
    void answer();

    MqttClient *m_client;
    Topics m_topics;
    ClaimAnswer m_self;
    bool m_yielded = false;
};

} // namespace bridge
