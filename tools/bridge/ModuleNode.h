// A Wi-Fi IO module on MQTT: outputs 1..5 as switches, inputs 1..2 as binary sensors, each
// published as the module reported it. An output command is sent only when the output differs
// from what the module reported, and counts as done when the module's acknowledgement says so.
#pragma once

#include "DeviceNode.h"

#include "wifi_io/ModuleSession.h"

#include <QDeadlineTimer>
#include <QStringList>
#include <QTimer>

#include <array>
#include <optional>

namespace bridge
{

class ModuleNode : public DeviceNode
{
    Q_OBJECT

  public:
    ModuleNode(const NodeContext &context, const QString &id, const QString &address, quint16 port,
               const QString &configuredName, const QStringList &outputNames,
               const QStringList &inputNames, QObject *parent = nullptr);
    ~ModuleNode() override;

    // What the search told of the module: its name and MAC.
    void setSearchInfo(const QString &name, const QString &mac);

    void start() override;
    void command(const CommandTopic &topic, CommandWord word) override;
    void close() override;

    wifiio::ModuleSession *session() const { return m_session; }

  private:
    void openLink() override;
    void dropLink() override;

    void publishInfo();
    void publishConfigs();
    void publishStates();
    QString displayName() const;
    void onAcknowledged(const wifiio::Acknowledgement &ack);
    void checkPending();

    wifiio::ModuleSession *m_session;
    QString m_configuredName;
    QStringList m_outputNames;
    QStringList m_inputNames;
    QString m_searchName;
    QString m_mac;

    // An output command waiting for its acknowledgement.
    struct Pending {
        bool on = false;
        QDeadlineTimer deadline;
    };
    std::array<std::optional<Pending>, kModuleOutputs> m_pending;
    QTimer m_pendingTimer;
};

} // namespace bridge
