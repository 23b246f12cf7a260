// A Wi-Fi IO module's topics and commands.
#include "ModuleNode.h"

#include "Log.h"
#include "MqttClient.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace bridge
{

ModuleNode::ModuleNode(const NodeContext &context, const QString &id, const QString &address,
                       quint16 port, const QString &configuredName, const QStringList &outputNames,
                       const QStringList &inputNames, QObject *parent)
    : DeviceNode(context, id, address, port, parent),
      m_session(new wifiio::ModuleSession(nullptr, this)), m_outputNames(outputNames),
      m_inputNames(inputNames)
{
    m_configuredName = configuredName;
    m_session->setEndpoint(address, port);
    m_session->setFraming(wifiio::ModuleFraming::Stream);
    m_session->setPollInterval(context.pollIntervalMs);

    connect(m_session, &wifiio::ModuleSession::linkChanged, this, [this](bool connected) {
        if (connected && m_session->isLinkOpen()) {
            linkOpened();
            m_session->resetState();
            m_session->startPolling();
        }
    });
    connect(m_session, &wifiio::ModuleSession::linkLost, this, [this] {
        dropLink();
        linkFailed(QStringLiteral("link closed"));
    });
    connect(m_session, &wifiio::ModuleSession::errorOccurred, this,
            [this](const platform::SocketError &error) {
                if (m_session->isLinkOpen()) return;
                dropLink();
                linkFailed(error.errorString());
            });
    connect(m_session, &wifiio::ModuleSession::commandSent, this, [this](const QByteArray &text) {
        if (isVerbose()) log(QStringLiteral("-> %1").arg(QString::fromLatin1(text)));
        if (text == wifiio::readCommand()) pollSent();
    });
    connect(m_session, &wifiio::ModuleSession::rawArrival, this, [this](const QByteArray &bytes) {
        if (isVerbose()) log(QStringLiteral("<- %1").arg(wifiio::replyText(bytes)));
    });
    connect(m_session, &wifiio::ModuleSession::replyRead, this, [this] { answered(); });
    connect(m_session, &wifiio::ModuleSession::outputChanged, this,
            [this](int n, bool on) { publishState(topics().output(this->id(), n), onOff(on)); });
    connect(m_session, &wifiio::ModuleSession::inputChanged, this,
            [this](int n, bool on) { publishState(topics().input(this->id(), n), onOff(on)); });
    connect(m_session, &wifiio::ModuleSession::stateReported, this, &ModuleNode::publishStates);
}

ModuleNode::~ModuleNode()
{
    close();
}

void ModuleNode::setSearchInfo(const QString &name, const QString &mac)
{
    if (name == m_searchName && mac == m_mac) return;
    m_searchName = name;
    m_mac = mac;
    publishInfo();
    publishConfigs();
}

void ModuleNode::start()
{
    publishState(topics().status(id()), kOffline);
    publishInfo();
    publishConfigs(); // a module always has five outputs and two inputs
    openLink();
}

void ModuleNode::openLink()
{
    m_session->connectToModule();
}

void ModuleNode::dropLink()
{
    m_session->stopPolling();
    m_session->disconnectFromModule();
}

void ModuleNode::publishInfo()
{
    const QJsonObject info{
        {QStringLiteral("address"), address()},
        {QStringLiteral("port"), port()},
        {QStringLiteral("name"), displayName()},
        {QStringLiteral("mac"), m_mac.isEmpty() ? QJsonValue() : QJsonValue(m_mac)},
    };
    publishState(topics().info(id()), QJsonDocument(info).toJson(QJsonDocument::Compact));
}

void ModuleNode::publishConfigs()
{
    DeviceDescription description;
    description.kind = DeviceKind::Module;
    description.id = id();
    description.name = displayName();
    description.address = address();
    description.entityNames = m_outputNames;
    description.inputNames = m_inputNames;
    publishDiscovery(description);
}

void ModuleNode::publishStates()
{
    const wifiio::ModuleState &state = m_session->state();
    for (int n = 1; n <= kModuleOutputs; ++n) {
        if (const auto on = state.outputs[n - 1])
            publishState(topics().output(id(), n), onOff(*on));
    }
    for (int n = 1; n <= kModuleInputs; ++n) {
        if (const auto on = state.inputs[n - 1]) publishState(topics().input(id(), n), onOff(*on));
    }
}

void ModuleNode::command(const CommandTopic &topic, CommandWord word)
{
    if (m_closed) return;
    const QString wordText = commandWordText(word);
    if (topic.target == CommandTarget::All) {
        if (word == CommandWord::Toggle) {
            log(QStringLiteral("all TOGGLE ignored: all takes ON or OFF"));
            return;
        }
        enqueueRequest(
            {word == CommandWord::On ? wifiio::ModuleAction::AllOn : wifiio::ModuleAction::AllOff,
             0},
            QStringLiteral("all %1").arg(wordText));
        return;
    }
    if (topic.target != CommandTarget::Output) {
        log(QStringLiteral("%1 ignored: a Wi-Fi IO module has outputs 1 to %2 only")
                .arg(topic.target == CommandTarget::Relay ? QStringLiteral("relay")
                                                          : QStringLiteral("bypass"))
                .arg(kModuleOutputs));
        return;
    }
    const int n = topic.number;
    if (n < 1 || n > kModuleOutputs) {
        log(QStringLiteral("output %1 %2 ignored: the module has outputs 1 to %3")
                .arg(n)
                .arg(wordText)
                .arg(kModuleOutputs));
        return;
    }
    const std::optional<bool> reported = m_session->state().outputs[n - 1];
    bool wanted = word == CommandWord::On;
    if (word == CommandWord::Toggle) {
        if (!reported) {
            log(QStringLiteral("output %1 TOGGLE ignored: the module has not reported it yet")
                    .arg(n));
            return;
        }
        wanted = !*reported;
    } else if (reported == wanted) {
        log(QStringLiteral("output %1 %2: already so, nothing sent").arg(n).arg(wordText));
        return;
    }
    enqueueRequest({wanted ? wifiio::ModuleAction::OutputOn : wifiio::ModuleAction::OutputOff, n},
                   QStringLiteral("output %1 %2").arg(n).arg(wordText));
}

void ModuleNode::enqueueRequest(const wifiio::ModuleRequest &request, const QString &what)
{
    enqueue({what, [this, request](Done done) -> QObject * {
                 auto *operation =
                     new wifiio::ModuleOperation(m_session, request, m_context.commandTimeoutMs,
                                                 QDeadlineTimer(QDeadlineTimer::Forever), this);
                 connect(operation, &wifiio::ModuleOperation::finished, this,
                         [done](const platform::OperationResult &result) { done(result, true); });
                 operation->start();
                 return operation;
             }});
}

} // namespace bridge
