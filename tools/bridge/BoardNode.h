// A relay board on MQTT: its session's reports become retained state topics, /set commands
// become confirmed exchanges (one at a time, in arrival order), and its discovery configs
// follow the relay count the board reports.
#pragma once

#include "DeviceNode.h"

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

    // What the search told of the board (name, version): device name and sw_version.
    void setSearchInfo(const QString &name, std::optional<int> version);

    void start() override;
    void command(const CommandTopic &topic, CommandWord word, Done finished = {}) override;
    QJsonObject deviceJson() const override;
    // Relay n on, held for ms, then off, each confirmed; the device's queue waits meanwhile. The
    // switch-off follows whenever the switch-on may have reached the relay.
    void pulse(int n, int ms, Done finished);

    // Relays the web panel shows but never switches, and those it asks about first (1..12).
    void setRelayRules(const QList<int> &locked, const QList<int> &confirm);
    bool isLocked(int n) const { return m_locked.contains(n); }
    const QList<int> &lockedRelays() const { return m_locked; }

    boardlink::BoardSession *session() const { return m_session; }

  private:
    void openLink() override;
    void dropLink() override;

    void publishRelays();
    void publishInfo();
    void publishConfigs();
    void enqueueRequest(const boardlink::BoardRequest &request, const QString &what,
                        const Done &finished);
    // Relays 1..count the board has, or twelve while it has not said; 0 and a log line with
    // `finished` told when n is beyond them.
    bool relayExists(int n, const QString &what, const Done &finished);
    void showState();

    boardlink::BoardSession *m_session;
    QStringList m_relayNames;
    std::optional<int> m_version;
    boardlink::BoardState m_shown; // the last values reported, kept while offline
    QList<int> m_locked;
    QList<int> m_confirm;
};

} // namespace bridge
