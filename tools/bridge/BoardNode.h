// A relay board on MQTT: its session's reports become retained state topics, /set commands
// become confirmed exchanges (one at a time, the newest wish for a relay winning), and its
// discovery configs follow the relay count the board reports.
#pragma once

#include "DeviceNode.h"
#include "ProtocolCheck.h"

#include "link/BoardOperation.h"
#include "link/BoardSession.h"

#include <QList>
#include <QPointer>
#include <QStringList>

#include <optional>

namespace bridge
{

class BoardNode : public DeviceNode
{
    Q_OBJECT

  public:
    BoardNode(const NodeContext &context, const QString &id, const QString &address, quint16 port,
              const QString &configuredName, const QStringList &relayNames,
              QObject *parent = nullptr);
    ~BoardNode() override;

    // What the search told of the board: device name, sw_version and MAC.
    void setSearchInfo(const QString &name, std::optional<int> version, const QString &mac);

    void start() override;
    void command(const CommandTopic &topic, CommandWord word, const Reply &reply) override;
    QJsonObject deviceJson() const override;
    // Relay n on, held for ms, then off, each confirmed, as one command of the queue. The
    // switch-off follows whenever the switch-on may have reached the relay.
    void pulse(int n, int ms, const Reply &reply);
    // Relays the web panel shows but never switches, and those it asks about first (1..12).
    void setRelayRules(const QList<int> &locked, const QList<int> &confirm);
    const QList<int> &lockedRelays() const { return m_locked; }
    // The config's names, read again (SIGHUP): published at once.
    void setNames(const QString &configuredName, const QStringList &relayNames);
    // The relay count its topics were last published for, kept while the board is away.
    RecordedDevice recordEntry() const override;
    void setRecordedRelayCount(int count) { m_recordedCount = count; }

    boardlink::BoardSession *session() const { return m_session; }

  private:
    void openLink() override;
    void dropLink() override;

    void publishRelays();
    void publishInfo();
    void publishConfigs();
    QObject *startWish(const Wish &wish, const Done &done) override;
    void hurry(QObject *running) override;
    // Whether relay n is one the board has (1..count, or 1..12 while it has not said); if not,
    // the command is refused with a log line.
    bool relayExists(int n, const QString &what, const Reply &reply);
    void showState();

    boardlink::BoardSession *m_session;
    QStringList m_relayNames;
    std::optional<int> m_version;
    // Whether the board ever reported Bypass or its voltage (not every board does): their
    // entities are announced from then on, also across reconnects.
    bool m_bypassReported = false;
    bool m_voltageReported = false;
    int m_recordedCount = 0;
    boardlink::BoardState m_shown; // the last values reported, kept while offline
    QList<int> m_locked;
    QList<int> m_confirm;
    LineRate m_badReplies;    // a board that answers every poll with a malformed frame
    ProtocolCheck m_protocol; // online once it has answered as a board
};

} // namespace bridge
