// Confirmed module exchanges: read, one output, all outputs.
#include "ModuleOperation.h"

namespace wifiio
{

// Carries out one request as a chain of steps driven by the session's signals: connect if the link
// is down, set the queued pins one by one, then read. An open link or a confirmed pin leads to
// next(), which sends the next set command or, once m_pins is empty, the closing read. m_step
// decides which signal counts, so an acknowledgement outside Set or a report outside Read changes
// nothing. Each step starts its own wait, and onTimeout() words the failure by the step that got
// no answer.
ModuleOperation::ModuleOperation(ModuleSession *session, ModuleRequest request,
                                 int exchangeTimeoutMs, QDeadlineTimer deadline, QObject *parent)
    : Operation(exchangeTimeoutMs, deadline, parent), m_session(session), m_request(request)
{
}

ModuleOperation::~ModuleOperation() = default;

void ModuleOperation::run()
{
    ModuleSession *s = m_session;
    if (!s) {
        finish(OperationError::Link, QStringLiteral("no session"));
        return;
    }
    switch (m_request.action) {
    case ModuleAction::OutputOn:
    case ModuleAction::OutputOff: {
        const QString pin = outputPin(m_request.output);
        // Checked before the link is touched, so an output number without a pin neither connects
        // nor sends.
        if (pin.isEmpty()) {
            finish(OperationError::NoSuchRelay,
                   QStringLiteral("output %1: the module has outputs 1 to %2")
                       .arg(m_request.output)
                       .arg(kOutputCount));
            return;
        }
        m_pins = {pin};
        m_wanted = m_request.action == ModuleAction::OutputOn;
        break;
    }
    case ModuleAction::AllOn:
    case ModuleAction::AllOff:
        for (int k = kSequenceFirstIndex; k <= kSequenceLastIndex; ++k)
            m_pins.append(QString::fromLatin1(iobuf[std::size_t(k)]));
        m_wanted = m_request.action == ModuleAction::AllOn;
        break;
    // m_pins stays empty, so next() goes straight to the read.
    case ModuleAction::Read:
        break;
    }
    // The handlers are in place before anything is sent or connected, so an answer that comes at
    // once is not missed.
    track(connect(s, &ModuleSession::acknowledged, this, &ModuleOperation::onAck));
    track(connect(s, &ModuleSession::stateReported, this, [this] {
        if (m_step == Step::Read) finish(OperationError::None, QString());
    }));
    track(connect(s, &ModuleSession::linkChanged, this, &ModuleOperation::onLink));
    track(connect(s, &ModuleSession::linkLost, this, [this] {
        finish(OperationError::Link, QStringLiteral("connection closed by the module"));
    }));
    track(connect(s, &ModuleSession::errorOccurred, this,
                  [this](const platform::SocketError &error) { fail(error); }));
    if (s->isLinkOpen()) {
        next();
        return;
    }
    // Set before connecting, because onLink() takes a link coming up as the cue to go on only in
    // this step.
    m_step = Step::Connecting;
    startWait();
    s->connectToModule();
}

void ModuleOperation::onLink(bool up)
{
    if (isFinished()) return;
    if (up && m_step == Step::Connecting)
        next();
    else if (!up && m_step != Step::Connecting)
        finish(OperationError::Link, QStringLiteral("connection closed"));
}

void ModuleOperation::next()
{
    if (!m_pins.isEmpty()) {
        sendSet(m_pins.takeFirst());
        return;
    }
    // Every operation ends with the module's own report of its outputs and inputs.
    m_step = Step::Read;
    startWait();
    m_session->sendCommand(readCommand());
}

void ModuleOperation::sendSet(const QString &pin)
{
    // Step and pin are set before the send, since onAck() compares the answer with both.
    m_step = Step::Set;
    m_pin = pin;
    startWait();
    m_session->sendCommand(
        outputCommand(pin, m_wanted ? QStringLiteral("1") : QStringLiteral("0")));
}

void ModuleOperation::onAck(const Acknowledgement &ack)
{
    // While pin 5 is being set, an acknowledgement for pin 3 is passed over and the wait goes on.
    if (isFinished() || m_step != Step::Set || ack.pin != m_pin) return;
    // An "OK" with the opposite value fails too. If the second pin of an all-on fails, the first
    // stays on, and the later pins and the closing read are not sent.
    if (!ack.statusOk || ack.on != m_wanted) {
        finish(OperationError::NotConfirmed,
               QStringLiteral("pin %1 not confirmed: the module answered \"%2\"")
                   .arg(m_pin, ack.text));
        return;
    }
    next();
}

void ModuleOperation::onTimeout()
{
    if (isFinished()) return;
    switch (m_step) {
    case Step::Connecting:
        fail(platform::SocketError::TimedOut);
        return;
    case Step::Set:
        finish(OperationError::NoReply,
               QStringLiteral("no reply to \"%1\"")
                   .arg(QString::fromLatin1(outputCommand(m_pin, m_wanted ? QStringLiteral("1")
                                                                          : QStringLiteral("0")))));
        return;
    case Step::Read:
        finish(OperationError::NoReply, QStringLiteral("no reply to \"GPIO READ\""));
        return;
    default:
        return;
    }
}

} // namespace wifiio
