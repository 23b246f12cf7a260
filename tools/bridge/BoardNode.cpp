// A relay board's topics and commands.
#include "BoardNode.h"

#include "Log.h"
#include "MqttClient.h"

#include "link/BoardJson.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <utility>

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
            m_protocol.linkOpened();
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
    connect(m_session, &boardlink::BoardSession::replyReceived, this,
            [this](const boardlink::Reply &reply, const QByteArray &bytes) {
                const bool recognised = !std::holds_alternative<std::monostate>(reply);
                if (const auto line = m_protocol.answer(recognised, bytes)) log(*line);
                if (m_protocol.spoken()) answered();
            });
    connect(m_session, &boardlink::BoardSession::badReply, this,
            [this](const QByteArray &bytes, const QString &why) {
                const auto line = m_badReplies.line(
                    QDeadlineTimer::current().deadline(),
                    QStringLiteral("bad reply %1 ignored: %2")
                        .arg(QString::fromLatin1(bytes.toHex(' ').toUpper()), why));
                if (line) log(*line);
            });
    connect(m_session, &boardlink::BoardSession::relaysChanged, this, &BoardNode::publishRelays);
    connect(m_session, &boardlink::BoardSession::relayCountChanged, this, [this](int count) {
        publishInfo();
        publishConfigs();
        publishRelays();
        // A smaller count than before: the relays beyond it lose their states and entities.
        const int relays = std::min(count, kBoardRelays);
        const int before = std::exchange(m_recordedCount, relays);
        for (int n = relays + 1; n <= before; ++n)
            publishState(topics().relay(this->id(), n), {});
        clearLeftovers();
        if (before != relays) emit recordChanged();
    });
    connect(m_session, &boardlink::BoardSession::bypassChanged, this, [this](bool on) {
        publishState(topics().bypass(this->id()), onOff(on));
        if (!std::exchange(m_bypassReported, true)) publishConfigs();
    });
    connect(m_session, &boardlink::BoardSession::voltageChanged, this, [this](int volts) {
        publishState(topics().voltage(this->id()), QByteArray::number(volts));
        if (!std::exchange(m_voltageReported, true)) publishConfigs();
    });
    // What the web shows: every change, the values kept while the link is down.
    using boardlink::BoardSession;
    connect(m_session, &BoardSession::relaysChanged, this, &BoardNode::showState);
    connect(m_session, &BoardSession::relayCountChanged, this, &BoardNode::showState);
    connect(m_session, &BoardSession::voltageChanged, this, &BoardNode::showState);
    connect(m_session, &BoardSession::bypassChanged, this, &BoardNode::showState);
    connect(m_session, &BoardSession::normalChanged, this, &BoardNode::showState);
}

BoardNode::~BoardNode()
{
    close();
}

void BoardNode::setSearchInfo(const QString &name, std::optional<int> version, const QString &mac)
{
    const QString normal = normalMac(mac);
    if (name == m_searchName && version == m_version && normal == m_mac) return;
    m_searchName = name;
    m_version = version;
    if (std::exchange(m_mac, normal) != normal) emit recordChanged();
    publishInfo();
    publishConfigs();
    emit changed();
}

void BoardNode::setNames(const QString &configuredName, const QStringList &relayNames)
{
    m_configuredName = configuredName;
    m_relayNames = relayNames;
    publishInfo();
    publishConfigs();
    emit changed();
}

void BoardNode::setRelayRules(const QList<int> &locked, const QList<int> &confirm)
{
    m_locked = locked;
    m_confirm = confirm;
    emit changed();
}

void BoardNode::showState()
{
    boardlink::keepReported(m_shown, m_session->state());
    emit changed();
}

QJsonObject BoardNode::deviceJson() const
{
    boardlink::BoardState shown = m_shown;
    boardlink::keepReported(shown, m_session->state()); // also what came since the last signal
    QJsonObject o = identityJson(QStringLiteral("board"), boardlink::boardStateJson(shown));
    o.insert(QStringLiteral("version"), m_version ? QJsonValue(*m_version) : QJsonValue());
    // One entry per relay shown; an empty name leaves the panel its own "Relay N".
    QJsonArray names, locked, confirm;
    for (int n = 1; n <= int(o.value(QStringLiteral("relays")).toArray().size()); ++n) {
        names.append(m_relayNames.value(n - 1));
        locked.append(m_locked.contains(n));
        confirm.append(m_confirm.contains(n));
    }
    o.insert(QStringLiteral("relay_names"), names);
    o.insert(QStringLiteral("relay_locked"), locked);
    o.insert(QStringLiteral("relay_confirm"), confirm);
    return o;
}

RecordedDevice BoardNode::recordEntry() const
{
    RecordedDevice entry = DeviceNode::recordEntry();
    entry.relayCount = m_recordedCount;
    return entry;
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
        {QStringLiteral("mac"), m_mac.isEmpty() ? QJsonValue() : QJsonValue(m_mac)},
    };
    publishState(topics().info(id()), QJsonDocument(info).toJson(QJsonDocument::Compact));
}

void BoardNode::publishConfigs()
{
    const auto &count = m_session->state().relayCount;
    if (!count) return; // one switch per relay the board says it has
    DeviceDescription description = describe(DeviceKind::Board);
    if (m_version) description.swVersion = QString::number(*m_version);
    description.relayCount = *count;
    description.hasBypass = m_bypassReported;
    description.hasVoltage = m_voltageReported;
    description.entityNames = m_relayNames;
    publishDiscovery(description);
}

void BoardNode::command(const CommandTopic &topic, CommandWord word, const Reply &reply)
{
    const QString wordText = commandWordText(word);
    switch (topic.target) {
    case CommandTarget::Relay: {
        const int n = topic.number;
        if (!relayExists(n, QStringLiteral("relay %1 %2").arg(n).arg(wordText), reply)) return;
        enqueue({CommandTarget::Relay, n, word}, reply);
        return;
    }
    case CommandTarget::All:
        if (word == CommandWord::Toggle) {
            refuse(reply, platform::OperationError::NoSuchRelay,
                   QStringLiteral("all TOGGLE ignored: all takes ON or OFF"));
            return;
        }
        enqueue({CommandTarget::All, 0, word}, reply);
        return;
    case CommandTarget::Bypass:
        enqueue({CommandTarget::Bypass, 0, word}, reply);
        return;
    case CommandTarget::Output:
        refuse(reply, platform::OperationError::NoSuchRelay,
               QStringLiteral("output %1 %2 ignored: a relay board has no outputs")
                   .arg(topic.number)
                   .arg(wordText));
        return;
    }
}

bool BoardNode::relayExists(int n, const QString &what, const Reply &reply)
{
    const auto &count = m_session->state().relayCount;
    const int relays = count ? std::min(*count, kBoardRelays) : kBoardRelays;
    if (n >= 1 && n <= relays) return true;
    refuse(reply, platform::OperationError::NoSuchRelay,
           QStringLiteral("%1 ignored: the board has relays 1 to %2").arg(what).arg(relays));
    return false;
}

void BoardNode::pulse(int n, int ms, const Reply &reply)
{
    if (!relayExists(n, QStringLiteral("relay %1 pulse %2 ms").arg(n).arg(ms), reply)) return;
    enqueue({CommandTarget::Relay, n, CommandWord::On, ms}, reply);
}

namespace
{
// A pulse as one command of the queue: on, the hold, then off. Deleted by the queue when done or
// when the bridge stops.
class Pulse : public QObject
{
  public:
    Pulse(boardlink::BoardSession *session, int relay, int ms, int timeoutMs,
          std::function<void(const platform::OperationResult &, bool)> done, QObject *parent)
        : QObject(parent), m_session(session), m_relay(relay), m_timeoutMs(timeoutMs),
          m_done(std::move(done))
    {
        m_hold.setSingleShot(true);
        m_hold.setTimerType(Qt::PreciseTimer);
        m_hold.setInterval(ms);
        connect(&m_hold, &QTimer::timeout, this, [this] { switchOff({}); });
    }

    void start()
    {
        auto *on = operation(BoardAction::RelayOn);
        m_on = on;
        connect(on, &boardlink::BoardOperation::finished, this,
                [this, on](const platform::OperationResult &result) {
                    if (result.ok()) {
                        if (m_cut) return switchOff(cutShort());
                        return m_hold.start();
                    }
                    // A relay the switch-on may have reached is switched off all the same.
                    if (on->switched()) return switchOff(result);
                    if (m_cut)
                        return m_done({platform::OperationError::Interrupted,
                                       {},
                                       QStringLiteral("stopping: the pulse was not started")},
                                      false);
                    m_done(result, false);
                });
        on->start();
    }

    // The bridge stops: a pulse not yet switched on is not started; one that is goes off now
    // (or as soon as the switch-on is confirmed) instead of staying on with no one left to
    // switch it off.
    void cut()
    {
        if (m_cut) return;
        m_cut = true;
        if (m_on && !m_on->isFinished() && !m_on->switched()) {
            m_on->cancel();
        } else if (m_hold.isActive()) {
            m_hold.stop();
            switchOff(cutShort());
        }
    }

  private:
    static platform::OperationResult cutShort()
    {
        return {platform::OperationError::Interrupted,
                {},
                QStringLiteral("stopping: switched off before the end of the pulse")};
    }
    boardlink::BoardOperation *operation(BoardAction action)
    {
        return new boardlink::BoardOperation(m_session, {action, m_relay}, m_timeoutMs,
                                             QDeadlineTimer(QDeadlineTimer::Forever), this);
    }
    void switchOff(const platform::OperationResult &before)
    {
        auto *off = operation(BoardAction::RelayOff);
        connect(off, &boardlink::BoardOperation::finished, this,
                [this, before](const platform::OperationResult &result) {
                    // A failed switch-on says more than the switch-off after it; a cut pulse
                    // whose switch-off failed must say that.
                    const bool offFirst = before.ok() || (m_cut && !result.ok());
                    m_done(offFirst ? result : before, true);
                });
        off->start();
    }

    boardlink::BoardSession *m_session;
    int m_relay;
    int m_timeoutMs;
    std::function<void(const platform::OperationResult &, bool)> m_done;
    QTimer m_hold;
    QPointer<boardlink::BoardOperation> m_on;
    bool m_cut = false;
};
} // namespace

void BoardNode::hurry(QObject *running)
{
    // Other commands are one exchange and end within the command time-out anyway.
    if (auto *pulse = dynamic_cast<Pulse *>(running)) pulse->cut();
}

QObject *BoardNode::startWish(const Wish &wish, const Done &done)
{
    if (wish.pulseMs > 0) {
        auto *pulse =
            new Pulse(m_session, wish.number, wish.pulseMs, m_context.commandTimeoutMs, done, this);
        pulse->start();
        return pulse;
    }
    const bool on = wish.word == CommandWord::On;
    const bool toggle = wish.word == CommandWord::Toggle;
    BoardRequest request;
    switch (wish.target) {
    case CommandTarget::Relay:
        request = {toggle ? BoardAction::RelayToggle
                   : on   ? BoardAction::RelayOn
                          : BoardAction::RelayOff,
                   wish.number};
        break;
    case CommandTarget::All:
        request = {on ? BoardAction::AllOn : BoardAction::AllOff, 0};
        break;
    case CommandTarget::Output: // refused before it is queued
        done({platform::OperationError::NoSuchRelay, {}, QStringLiteral("no outputs")}, false);
        return nullptr;
    case CommandTarget::Bypass:
        request = {toggle ? BoardAction::BypassToggle
                   : on   ? BoardAction::BypassOn
                          : BoardAction::BypassOff,
                   0};
        break;
    }
    auto *operation = new boardlink::BoardOperation(m_session, request, m_context.commandTimeoutMs,
                                                    QDeadlineTimer(QDeadlineTimer::Forever), this);
    connect(operation, &boardlink::BoardOperation::finished, this,
            [operation, done](const platform::OperationResult &result) {
                done(result, operation->switched());
            });
    operation->start();
    return operation;
}

} // namespace bridge
