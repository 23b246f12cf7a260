// A relay board of the core: the core's exchanges become its session's confirmed operations,
// and what the board reported is kept for every face to show, also while it is away.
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
    core::Capabilities capabilities() const override;
    QJsonObject stateJson() const override;
    // The config's names, read again (SIGHUP).
    void setNames(const QString &configuredName, const QStringList &relayNames);
    std::optional<int> version() const { return m_version; } // as the search reported it
    QStringList relayNames() const { return m_relayNames; }
    // Relays that only pulse: Home Assistant gets a button for each instead of a switch.
    void setPulseRelays(const QList<int> &relays);
    QList<int> pulseRelays() const { return m_pulseRelays; }

    boardlink::BoardSession *session() const { return m_session; }

  private:
    void openLink() override;
    void dropLink() override;

    QObject *startExchange(const core::Command &command, const Exchange &done) override;
    bool cancelUnsent(QObject *running) override;
    void showState();

    boardlink::BoardSession *m_session;
    QStringList m_relayNames;
    QList<int> m_pulseRelays;
    std::optional<int> m_version;
    boardlink::BoardState m_shown; // the last values reported, kept while offline
    LineRate m_badReplies;         // a board that answers every poll with a malformed frame
    ProtocolCheck m_protocol;      // online once it has answered as a board
};

} // namespace bridge
