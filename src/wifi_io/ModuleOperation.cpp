// Confirmed module exchanges: read, one output, all outputs.
#include "ModuleOperation.h"

namespace wifiio
{

ModuleOperation::ModuleOperation(ModuleSession *session, ModuleRequest request,
                                 int exchangeTimeoutMs, QDeadlineTimer deadline, QObject *parent)
    : QObject(parent), m_session(session), m_request(request), m_exchangeMs(exchangeTimeoutMs),
      m_deadline(deadline)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &ModuleOperation::onTimeout);
}

ModuleOperation::~ModuleOperation()
{
    for (const QMetaObject::Connection &c : std::as_const(m_connections))
        disconnect(c);
}

void ModuleOperation::start()
{
    QMetaObject::invokeMethod(this, &ModuleOperation::run, Qt::QueuedConnection);
}

void ModuleOperation::cancel()
{
    finish(OperationError::Interrupted, QStringLiteral("interrupted"));
}

int ModuleOperation::waitMs() const
{
    const qint64 left = m_deadline.remainingTime();
    if (left < 0) return m_exchangeMs;
    return int(std::min<qint64>(m_exchangeMs, left));
}

void ModuleOperation::run()
{
    if (m_finished) return;
    ModuleSession *s = m_session;
    if (!s) {
        finish(OperationError::Link, QStringLiteral("no session"));
        return;
    }
    switch (m_request.action) {
    case ModuleAction::OutputOn:
    case ModuleAction::OutputOff: {
        const QString pin = outputPin(m_request.output);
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
    case ModuleAction::Read:
        break;
    }
    m_connections.append(connect(s, &ModuleSession::acknowledged, this, &ModuleOperation::onAck));
    m_connections.append(connect(s, &ModuleSession::stateReported, this, [this] {
        if (m_step == Step::Read) finish(OperationError::None, QString());
    }));
    m_connections.append(connect(s, &ModuleSession::linkChanged, this, &ModuleOperation::onLink));
    m_connections.append(connect(s, &ModuleSession::linkLost, this, [this] {
        finish(OperationError::Link, QStringLiteral("connection closed by the module"));
    }));
    m_connections.append(
        connect(s, &ModuleSession::errorOccurred, this, [this](int number, const QString &) {
            finish(OperationError::Link, platform::socketErrorText(number), number);
        }));
    if (s->isLinkOpen()) {
        next();
        return;
    }
    m_step = Step::Connecting;
    m_timer.start(waitMs());
    s->connectToModule();
}

void ModuleOperation::onLink(bool up)
{
    if (m_finished) return;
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
    m_timer.start(waitMs());
    m_session->sendCommand(readCommand());
}

void ModuleOperation::sendSet(const QString &pin)
{
    m_step = Step::Set;
    m_pin = pin;
    m_timer.start(waitMs());
    m_session->sendCommand(
        outputCommand(pin, m_wanted ? QStringLiteral("1") : QStringLiteral("0")));
}

void ModuleOperation::onAck(const Acknowledgement &ack)
{
    if (m_finished || m_step != Step::Set || ack.pin != m_pin) return;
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
    if (m_finished) return;
    switch (m_step) {
    case Step::Connecting:
        finish(OperationError::Link, platform::socketErrorText(platform::kErrTimedOut),
               platform::kErrTimedOut);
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

void ModuleOperation::finish(OperationError error, const QString &message, int socketError)
{
    if (m_finished) return;
    m_finished = true;
    m_step = Step::Done;
    m_timer.stop();
    for (const QMetaObject::Connection &c : std::exchange(m_connections, {}))
        disconnect(c);
    m_result = OperationResult{error, socketError, message};
    emit finished(m_result);
}

} // namespace wifiio
