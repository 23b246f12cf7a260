// A relay board's topics and commands.
#include "BoardNode.h"

#include "Log.h"
#include "MqttClient.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace bridge
{

using boardlink::BoardAction;
using boardlink::BoardRequest;

BoardNode::BoardNode(const NodeContext &context, const QString &id, const QString &address,
                     quint16 port, const QString &configuredName, const QStringList &relayNames,
                     QObject *parent)
    : DeviceNode(context, id, address, port, parent),
      m_session(new boardlink::BoardSession(nullptr, this)), m_relayNames(relayNames)
{
    m_configuredName = configuredName;
    m_session->setEndpoint(address, port);
    m_session->setFraming(boardlink::Framing::Stream);
    m_session->setPollInterval(context.pollIntervalMs);

    connect(m_session, &boardlink::BoardSession::linkChanged, this, [this](bool up) {
        if (up) {
            linkOpened();
            // A fresh state from the board: nothing reported before the link dropped counts.
            m_session->resetState();
            m_session->startPolling();
        } else {
            m_session->stopPolling();
            linkFailed(QStringLiteral("link closed"));
        }
    });
    connect(m_session, &boardlink::BoardSession::errorOccurred, this,
            [this](const platform::SocketError &error) {
                if (m_session->isLinkUp()) return; // the link's own close follows
                m_session->stopPolling();
                linkFailed(error.errorString());
            });
    connect(m_session, &boardlink::BoardSession::frameSent, this, [this](const QByteArray &frame) {
        if (isVerbose())
            log(QStringLiteral("-> %1").arg(QString::fromLatin1(frame.toHex(' ').toUpper())));
        const quint8 code = frame.isEmpty() ? 0 : quint8(frame[0]);
        if (code == boardlink::cmd::StatusQuery || code == boardlink::cmd::CountQuery) pollSent();
    });
    connect(m_session, &boardlink::BoardSession::rawArrival, this, [this](const QByteArray &block) {
        if (isVerbose())
            log(QStringLiteral("<- %1").arg(QString::fromLatin1(block.toHex(' ').toUpper())));
    });
    connect(m_session, &boardlink::BoardSession::replyReceived, this, [this] { answered(); });
    connect(m_session, &boardlink::BoardSession::relaysChanged, this, &BoardNode::publishRelays);
    connect(m_session, &boardlink::BoardSession::relayCountChanged, this, [this] {
        publishInfo();
        publishConfigs();
        publishRelays();
    });
    connect(m_session, &boardlink::BoardSession::bypassChanged, this,
            [this](bool on) { publishState(topics().bypass(this->id()), onOff(on)); });
    connect(m_session, &boardlink::BoardSession::voltageChanged, this, [this](int volts) {
        publishState(topics().voltage(this->id()), QByteArray::number(volts));
    });
}

BoardNode::~BoardNode()
{
    close();
}

void BoardNode::setSearchInfo(const QString &name, std::optional<int> version)
{
    if (name == m_searchName && version == m_version) return;
    m_searchName = name;
    m_version = version;
    publishInfo();
    publishConfigs();
}

void BoardNode::start()
{
    publishState(topics().status(id()), kOffline);
    publishInfo();
    openLink();
}

void BoardNode::openLink()
{
    m_session->connectToBoard();
}

void BoardNode::dropLink()
{
    m_session->stopPolling();
    m_session->disconnectFromBoard();
}

void BoardNode::publishRelays()
{
    const boardlink::BoardState &state = m_session->state();
    if (!state.relayCount) return; // which relays exist is not known yet
    const int relays = std::min(*state.relayCount, kBoardRelays);
    for (int n = 1; n <= relays; ++n) {
        if (const auto on = state.relays[n - 1]) publishState(topics().relay(id(), n), onOff(*on));
    }
}

void BoardNode::publishInfo()
{
    const auto &count = m_session->state().relayCount;
    const QJsonObject info{
        {QStringLiteral("address"), address()},
        {QStringLiteral("port"), port()},
        {QStringLiteral("name"), displayName()},
        {QStringLiteral("version"), m_version ? QJsonValue(*m_version) : QJsonValue()},
        {QStringLiteral("relay_count"), count ? QJsonValue(*count) : QJsonValue()},
    };
    publishState(topics().info(id()), QJsonDocument(info).toJson(QJsonDocument::Compact));
}

void BoardNode::publishConfigs()
{
    const auto &count = m_session->state().relayCount;
    if (!count) return; // one switch per relay the board says it has
    DeviceDescription description;
    description.kind = DeviceKind::Board;
    description.id = id();
    description.name = displayName();
    description.address = address();
    if (m_version) description.swVersion = QString::number(*m_version);
    description.relayCount = *count;
    description.entityNames = m_relayNames;
    publishDiscovery(description);
}

void BoardNode::command(const CommandTopic &topic, CommandWord word)
{
    const QString wordText = commandWordText(word);
    switch (topic.target) {
    case CommandTarget::Relay: {
        const int n = topic.number;
        const auto &count = m_session->state().relayCount;
        const int relays = count ? std::min(*count, kBoardRelays) : kBoardRelays;
        if (n < 1 || n > relays) {
            log(QStringLiteral("relay %1 %2 ignored: the board has relays 1 to %3")
                    .arg(n)
                    .arg(wordText)
                    .arg(relays));
            return;
        }
        const BoardAction action = word == CommandWord::On    ? BoardAction::RelayOn
                                   : word == CommandWord::Off ? BoardAction::RelayOff
                                                              : BoardAction::RelayToggle;
        enqueueRequest({action, n}, QStringLiteral("relay %1 %2").arg(n).arg(wordText));
        return;
    }
    case CommandTarget::All:
        if (word == CommandWord::Toggle) {
            log(QStringLiteral("all TOGGLE ignored: all takes ON or OFF"));
            return;
        }
        enqueueRequest({word == CommandWord::On ? BoardAction::AllOn : BoardAction::AllOff, 0},
                       QStringLiteral("all %1").arg(wordText));
        return;
    case CommandTarget::Bypass: {
        const BoardAction action = word == CommandWord::On    ? BoardAction::BypassOn
                                   : word == CommandWord::Off ? BoardAction::BypassOff
                                                              : BoardAction::BypassToggle;
        enqueueRequest({action, 0}, QStringLiteral("bypass %1").arg(wordText));
        return;
    }
    case CommandTarget::Output:
        log(QStringLiteral("output %1 %2 ignored: a relay board has no outputs")
                .arg(topic.number)
                .arg(wordText));
        return;
    }
}

void BoardNode::enqueueRequest(const BoardRequest &request, const QString &what)
{
    enqueue({what, [this, request](Done done) -> QObject * {
                 auto *operation =
                     new boardlink::BoardOperation(m_session, request, m_context.commandTimeoutMs,
                                                   QDeadlineTimer(QDeadlineTimer::Forever), this);
                 connect(operation, &boardlink::BoardOperation::finished, this,
                         [operation, done](const platform::OperationResult &result) {
                             done(result, operation->switched());
                         });
                 operation->start();
                 return operation;
             }});
}

} // namespace bridge
