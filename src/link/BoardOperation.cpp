// Confirmed board exchanges: read, relay on/off/toggle, all on/off, Bypass on/off/toggle.
#include "BoardOperation.h"

#include "platform/SocketControl.h"

namespace boardlink
{

namespace
{
// Runs one request against a board as a chain of steps: send a frame, wait for the matching reply,
// go on. run() brings the link up, then a count query (if the count is unknown) and a status query
// come before the action, which afterStatus() picks. m_step decides which reply, timeout text or
// link change matters, and m_wanted holds the state the board has to confirm. The session updates
// its BoardState before it emits replyReceived, so afterStatus() can read the fresh relays from
// it.
QString onOff(bool on)
{
    return on ? QStringLiteral("on") : QStringLiteral("off");
}
} // namespace

BoardOperation::BoardOperation(BoardSession *session, BoardRequest request, int exchangeTimeoutMs,
                               QDeadlineTimer deadline, QObject *parent)
    : Operation(exchangeTimeoutMs, deadline, parent), m_session(session), m_request(request)
{
}

BoardOperation::~BoardOperation() = default;

void BoardOperation::run()
{
    BoardSession *s = m_session;
    if (!s) {
        finish(OperationError::Link, QStringLiteral("no session"));
        return;
    }
    track(connect(s, &BoardSession::replyReceived, this,
                  [this](const Reply &reply, const QByteArray &) { onReply(reply); }));
    track(connect(s, &BoardSession::linkChanged, this, &BoardOperation::onLink));
    track(connect(s, &BoardSession::errorOccurred, this, &BoardOperation::onError));
    // A link that is already up gives no new linkChanged, so the first query is started directly.
    if (s->isLinkUp()) {
        onLink(true);
        return;
    }
    // Set before connectToBoard(): onLink ignores a down signal while Connecting but would end the
    // operation in Idle.
    m_step = Step::Connecting;
    startWait();
    s->connectToBoard();
}

void BoardOperation::onLink(bool up)
{
    if (isFinished()) return;
    if (!up) {
        // While connecting, a link that goes down is left to the error signal or the timeout.
        if (m_step != Step::Connecting)
            finish(OperationError::Link, QStringLiteral("connection closed by the board"));
        return;
    }
    // A link-up in a later step must not restart the queries in mid-exchange.
    if (m_step != Step::Connecting && m_step != Step::Idle) return;
    // The relay count is asked only when the session does not know it yet.
    if (!m_session->state().relayCount)
        expect(Step::Count, countQueryFrame());
    else
        expect(Step::Status, statusQueryFrame());
}

void BoardOperation::onError(const platform::SocketError &error)
{
    if (isFinished()) return;
    fail(error);
}

void BoardOperation::expect(Step step, const QByteArray &frame)
{
    m_step = step;
    if (step == Step::Switch || step == Step::All || step == Step::Bypass) ++m_switchFrames;
    startWait();
    m_session->send(frame);
}

void BoardOperation::onReply(const Reply &reply)
{
    if (isFinished()) return;
    // A reply that does not fit the step is passed over and the wait goes on; the session's own
    // poll can bring such replies in between.
    switch (m_step) {
    case Step::Count:
        if (std::holds_alternative<CountReply>(reply)) expect(Step::Status, statusQueryFrame());
        return;
    case Step::Status:
        if (std::holds_alternative<StatusReply>(reply)) afterStatus();
        return;
    case Step::Switch:
        if (const auto *r = std::get_if<RelayReply>(&reply); r && r->relay == m_request.relay) {
            if (r->on == m_wanted)
                finish(OperationError::None, QString());
            else
                // Never a second toggle: the board has said what it did.
                finish(OperationError::NotConfirmed,
                       QStringLiteral("relay %1 not switched %2: the board reports it %3")
                           .arg(m_request.relay)
                           .arg(onOff(m_wanted), onOff(r->on)));
        }
        return;
    case Step::All:
        if (const auto *r = std::get_if<AllRelaysReply>(&reply)) {
            if (r->on == m_wanted)
                finish(OperationError::None, QString());
            else
                finish(OperationError::NotConfirmed,
                       QStringLiteral("all relays not switched %1: the board reports them %2")
                           .arg(onOff(m_wanted), onOff(r->on)));
        }
        return;
    case Step::Bypass:
        if (const auto *r = std::get_if<BypassReply>(&reply)) {
            // BypassToggle has no wanted state, so the first Bypass reply ends it. For BypassOn
            // with Bypass already on, the first 7C brings the reply off, m_bypassSends goes from 1
            // to 2, and a second 7C goes out; another mismatch ends as NotConfirmed.
            if (m_request.action == BoardAction::BypassToggle || r->on == m_wanted) {
                finish(OperationError::None, QString());
            } else if (m_bypassSends < 2) {
                // 7C toggles: the first reply showed the other state, so once more.
                ++m_bypassSends;
                expect(Step::Bypass, bypassFrame());
            } else {
                finish(OperationError::NotConfirmed,
                       QStringLiteral("Bypass not switched %1: the board reports it %2")
                           .arg(onOff(m_wanted), onOff(r->on)));
            }
        }
        return;
    default:
        return;
    }
}

void BoardOperation::afterStatus()
{
    const BoardState &st = m_session->state();
    switch (m_request.action) {
    case BoardAction::Read:
        finish(OperationError::None, QString());
        return;
    case BoardAction::RelayOn:
    case BoardAction::RelayOff:
    case BoardAction::RelayToggle: {
        const int n = m_request.relay;
        // With the count unknown the limit is kRelayCount. The range test must come before the
        // array access below: on an 8-relay board relay 9 ends here with no switching frame.
        const int count = std::min(st.relayCount.value_or(kRelayCount), kRelayCount);
        if (n < kFirstRelay || n > count) {
            finish(OperationError::NoSuchRelay,
                   QStringLiteral("relay %1: the board has %2 relays").arg(n).arg(count));
            return;
        }
        // A relay the board has not reported counts as off.
        const bool now = st.relays[std::size_t(n - kFirstRelay)].value_or(false);
        // A toggle becomes a fixed goal: a relay read as on gets m_wanted false, which the Switch
        // step can then check.
        m_wanted = m_request.action == BoardAction::RelayOn    ? true
                   : m_request.action == BoardAction::RelayOff ? false
                                                               : !now;
        if (now == m_wanted) {
            finish(OperationError::None, QString()); // already so: nothing is sent
            return;
        }
        expect(Step::Switch, switchFrame(n));
        return;
    }
    case BoardAction::AllOn:
    case BoardAction::AllOff:
        m_wanted = m_request.action == BoardAction::AllOn;
        // 05 and 04 set a state rather than toggle it, so they are sent without comparing first.
        expect(Step::All, m_wanted ? normalOnFrame() : normalOffFrame());
        return;
    case BoardAction::BypassOn:
    case BoardAction::BypassOff:
    case BoardAction::BypassToggle:
        m_wanted = m_request.action == BoardAction::BypassOn;
        // Counts the frame sent next; onReply allows one more.
        m_bypassSends = 1;
        expect(Step::Bypass, bypassFrame());
        return;
    }
}

void BoardOperation::onTimeout()
{
    const auto noReply = [this](const QString &what) {
        finish(OperationError::NoReply, QStringLiteral("no reply to ") + what);
    };
    switch (m_step) {
    case Step::Connecting:
        fail(platform::SocketError::TimedOut);
        return;
    case Step::Count:
        noReply(QStringLiteral("the relay-count query (7E)"));
        return;
    case Step::Status:
        noReply(QStringLiteral("the status query (0A)"));
        return;
    case Step::Switch:
        // Silence does not show whether the relay moved, and another 03 could undo the switch, so
        // nothing is sent again.
        noReply(QStringLiteral("the switch of relay %1 (03 %2)")
                    .arg(m_request.relay)
                    .arg(ByteToHex(m_request.relay, 2)));
        return;
    case Step::All:
        noReply(m_wanted ? QStringLiteral("all on (05)") : QStringLiteral("all off (04)"));
        return;
    case Step::Bypass:
        noReply(QStringLiteral("Bypass (7C)"));
        return;
    default:
        return;
    }
}

} // namespace boardlink
