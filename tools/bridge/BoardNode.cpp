// A relay board's link and commands.
#include "BoardNode.h"

#include "HomeAssistant.h"
#include "Log.h"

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

// The session is a child of this node and reports through signals; the handlers below turn them
// into the base class's link, poll and answer events. Nothing connects yet: that waits for
// openLink().
BoardNode::BoardNode(const NodeContext &context, const QString &id, const QString &address,
                     quint16 port, const QString &configuredName, const QStringList &relayNames,
                     QObject *parent)
    : DeviceNode(core::Kind::Board, context, id, address, port, parent),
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
            // Polling starts after the reset, so the first answers fill a blank state instead of
            // being wiped by it.
            m_session->startPolling();
        } else {
            m_session->stopPolling();
            linkFailed(QStringLiteral("link closed"));
        }
    });
    connect(m_session, &boardlink::BoardSession::errorOccurred, this,
            [this](const platform::SocketError &error) {
                // Without this return, an error on an open link would be reported to linkFailed()
                // twice, here and again from linkChanged(false). An attempt that never opened has
                // no such close to wait for, so it is handled below.
                if (m_session->isLinkUp()) return; // the link's own close follows
                m_session->stopPolling();
                linkFailed(error.errorString());
            });
    connect(m_session, &boardlink::BoardSession::frameSent, this, [this](const QByteArray &frame) {
        if (isVerbose())
            log(QStringLiteral("-> %1").arg(QString::fromLatin1(frame.toHex(' ').toUpper())));
        // An empty frame is read as code 0 rather than indexed. Only the two queries count as
        // polls; switching commands pass through here without calling pollSent().
        const quint8 code = frame.isEmpty() ? 0 : quint8(frame[0]);
        if (code == boardlink::cmd::StatusQuery || code == boardlink::cmd::CountQuery) pollSent();
    });
    connect(m_session, &boardlink::BoardSession::rawArrival, this, [this](const QByteArray &block) {
        if (isVerbose())
            log(QStringLiteral("<- %1").arg(QString::fromLatin1(block.toHex(' ').toUpper())));
    });
    connect(m_session, &boardlink::BoardSession::replyReceived, this,
            [this](const boardlink::Reply &reply, const QByteArray &bytes) {
                // std::monostate in the reply means the bytes matched no known reply. They are
                // still handed to m_protocol, which decides whether there is a line to log.
                const bool recognised = !std::holds_alternative<std::monostate>(reply);
                if (const auto line = m_protocol.answer(recognised, bytes)) log(*line);
                // The node counts as answered once m_protocol.spoken() holds, so arriving bytes
                // alone are not enough.
                if (m_protocol.spoken()) answered();
            });
    connect(m_session, &boardlink::BoardSession::badReply, this,
            [this](const QByteArray &bytes, const QString &why) {
                // The current deadline serves as a monotonic time in milliseconds, unaffected by
                // changes to the wall clock. m_badReplies may return no line, and then nothing is
                // logged.
                const auto line = m_badReplies.line(
                    QDeadlineTimer::current().deadline(),
                    QStringLiteral("bad reply %1 ignored: %2")
                        .arg(QString::fromLatin1(bytes.toHex(' ').toUpper()), why));
                if (line) log(*line);
            });
    // What the faces show: every change, the values kept while the link is down.
    using boardlink::BoardSession;
    connect(m_session, &BoardSession::relaysChanged, this, &BoardNode::showState);
    connect(m_session, &BoardSession::relayCountChanged, this, &BoardNode::showState);
    connect(m_session, &BoardSession::voltageChanged, this, &BoardNode::showState);
    connect(m_session, &BoardSession::bypassChanged, this, &BoardNode::showState);
    connect(m_session, &BoardSession::normalChanged, this, &BoardNode::showState);
}

BoardNode::~BoardNode()
{
    // Closed here while the session, a child object, still exists and virtual calls still reach
    // this class; in the base destructor they no longer would.
    close();
}

// The address is compared after normalMac(), so spellings it maps to the same text are no change.
// A repeated search result therefore emits nothing.
void BoardNode::setSearchInfo(const QString &name, std::optional<int> version, const QString &mac)
{
    const QString normal = normalMac(mac);
    if (name == m_searchName && version == m_version && normal == m_mac) return;
    m_searchName = name;
    m_version = version;
    m_mac = normal;
    emit identityChanged();
    emit changed();
}

// Emits both signals even when the names are the same as before, unlike setSearchInfo().
void BoardNode::setNames(const QString &configuredName, const QStringList &relayNames)
{
    m_configuredName = configuredName;
    m_relayNames = relayNames;
    emit identityChanged();
    emit changed();
}

void BoardNode::setPulseRelays(const QList<int> &relays)
{
    // QList compares in order, so {1, 2} and {2, 1} count as different and signal a change.
    if (m_pulseRelays == relays) return;
    m_pulseRelays = relays;
    emit identityChanged();
}

// m_shown is kept apart from the session's state, which is reset whenever the link opens; merging
// into it lets the faces keep the last values until new ones arrive.
void BoardNode::showState()
{
    boardlink::keepReported(m_shown, m_session->state());
    emit changed();
}

// The count comes from the session's live state, not from m_shown, so it follows the reset made
// when the link opens.
core::Capabilities BoardNode::capabilities() const
{
    return core::capabilities(core::Kind::Board, m_session->state().relayCount);
}

QJsonObject BoardNode::stateJson() const
{
    // Merges into a copy, as this const method must leave m_shown alone.
    boardlink::BoardState shown = m_shown;
    boardlink::keepReported(shown, m_session->state()); // also what came since the last signal
    QJsonObject o = identityJson(QStringLiteral("board"), boardlink::boardStateJson(shown));
    o.insert(QStringLiteral("version"), m_version ? QJsonValue(*m_version) : QJsonValue());
    // One entry per relay shown; an empty name leaves the panel its own "Relay N".
    QJsonArray names;
    // The length follows the relays in the JSON, not the configured names. With four relays and
    // the names "Pump" and "Light", value() yields empty strings for the last two; surplus names
    // are left out.
    for (int n = 1; n <= int(o.value(QStringLiteral("relays")).toArray().size()); ++n)
        names.append(m_relayNames.value(n - 1));
    o.insert(QStringLiteral("relay_names"), names);
    return o;
}

void BoardNode::start()
{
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

// Returns true only when it has cancelled the operation. A null or foreign object fails the cast,
// and one that is finished or has already switched is left alone, since cancelling could not undo
// the relay.
bool BoardNode::cancelUnsent(QObject *running)
{
    auto *operation = qobject_cast<boardlink::BoardOperation *>(running);
    if (!operation || operation->isFinished() || operation->switched()) return false;
    operation->cancel();
    return true;
}

// Translates the command into one BoardRequest and runs it as an operation on the shared session.
// The outcome comes through `done`; the returned object is of the type cancelUnsent() expects.
QObject *BoardNode::startExchange(const core::Command &command, const Exchange &done)
{
    using core::Action;
    const bool on = command.action == Action::On;
    const bool toggle = command.action == Action::Toggle;
    BoardRequest request;
    switch (command.target) {
    case core::Target::Relay:
        // Only this target carries a relay number; the requests for all relays and for the mode
        // pass 0.
        request = {toggle ? BoardAction::RelayToggle
                   : on   ? BoardAction::RelayOn
                          : BoardAction::RelayOff,
                   command.number};
        break;
    case core::Target::All:
        request = {on ? BoardAction::AllOn : BoardAction::AllOff, 0};
        break;
    case core::Target::Mode:
        request = {toggle ? BoardAction::BypassToggle
                   : on   ? BoardAction::BypassOn
                          : BoardAction::BypassOff,
                   0};
        break;
    case core::Target::Output: // the capability table refuses it before it is queued
        // `done` runs before this method returns, and the null result says that no operation was
        // started.
        done({core::Reason::NotSupported, QStringLiteral("no outputs"), false});
        return nullptr;
    }
    // The command timeout is the limit given here; the separate deadline is set to never expire.
    auto *operation = new boardlink::BoardOperation(m_session, request, m_context.commandTimeoutMs,
                                                    QDeadlineTimer(QDeadlineTimer::Forever), this);
    // Connected before start(), so an operation that finishes at once still reaches `done`.
    // switched() is read when the signal arrives, because the result alone does not carry it.
    connect(operation, &boardlink::BoardOperation::finished, this,
            [operation, done](const platform::OperationResult &result) {
                done(resultOf(result, operation->switched()));
            });
    operation->start();
    return operation;
}

} // namespace bridge
