// A Wi-Fi IO module of the core: outputs 1..5 and inputs 1..2, kept as the module reported them
// for every face to show. An output command is sent only when the output differs
// from what the module reported, through the core's confirmed exchange: it counts as done when
// the module's acknowledgement says so.
#pragma once

#include "DeviceNode.h"

#include "wifi_io/ModuleOperation.h"
#include "wifi_io/ModuleSession.h"

#include <QStringList>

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
    // The config's names, read again (SIGHUP).
    void setNames(const QString &configuredName, const QStringList &outputNames,
                  const QStringList &inputNames);

    QStringList outputNames() const { return m_outputNames; }
    QStringList inputNames() const { return m_inputNames; }

    void start() override;
    core::Capabilities capabilities() const override;
    QJsonObject stateJson() const override;

    wifiio::ModuleSession *session() const { return m_session; }

  private:
    void openLink() override;
    void dropLink() override;

    QObject *startExchange(const core::Command &command, const Exchange &done) override;
    void showState();

    wifiio::ModuleSession *m_session;
    QStringList m_outputNames;
    QStringList m_inputNames;
    wifiio::ModuleState m_shown; // the last values reported, kept while offline
};

} // namespace bridge
