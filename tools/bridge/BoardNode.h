// A relay board of the core, on MQTT: its session's reports become retained state topics, the
// core's exchanges become the session's confirmed operations, and its discovery configs follow
// the relay count the board reports.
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
    void publishAll() override;
    core::Capabilities capabilities() const override;
    QJsonObject stateJson() const override;
    // The config's names, read again (SIGHUP): published at once.
    void setNames(const QString &configuredName, const QStringList &relayNames);
    // Relays that only pulse: Home Assistant gets a button for each instead of a switch.
    void setPulseRelays(const QList<int> &relays);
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
    QObject *startExchange(const core::Command &command, const Exchange &done) override;
    bool cancelUnsent(QObject *running) override;
    void showState();

    boardlink::BoardSession *m_session;
    QStringList m_relayNames;
    QList<int> m_pulseRelays;
    std::optional<int> m_version;
    // Whether the board ever reported Bypass or its voltage (not every board does): their
    // entities are announced from then on, also across reconnects.
    bool m_bypassReported = false;
    bool m_voltageReported = false;
    int m_recordedCount = 0;
    boardlink::BoardState m_shown; // the last values reported, kept while offline
    LineRate m_badReplies;         // a board that answers every poll with a malformed frame
    ProtocolCheck m_protocol;      // online once it has answered as a board
};

} // namespace bridge
