// One module's link: connect, commands with one retry, the poll, the runs, framing and state.
#include "ModuleSession.h"

#include "platform/SocketControl.h"

namespace wifiio
{

using platform::SocketControl;

namespace
{
// Turns the bytes of one module link into parsed replies and known state, and sends commands with
// one retry when the link is down. Arrivals go through handleArrival(), whole or cut up by
// ModuleReplyStream, to readReply(), which updates m_state before it announces the reply. Poll,
// run steps, retries and setOutput() all send through sendCommand(), which parks a command in
// m_pendingCommand if the socket is not connected. m_connected records that the link came up,
// while isLinkOpen() asks the socket, so they can differ until disconnectFromModule() runs.
const QByteArray kGpioPrefix = QByteArrayLiteral("GPIO ");
const QByteArray kOkEnd = QByteArrayLiteral(" OK");
} // namespace

// Takes whole replies off the front of m_buffer and keeps the rest for the next call. "GPIO A
// OKGPIO B" yields "GPIO A OK", because the second prefix at position 9 marks its end; "GPIO B"
// waits for " OK", another prefix or flush().
QList<QByteArray> ModuleReplyStream::feed(const QByteArray &bytes)
{
    m_buffer.append(bytes);
    QList<QByteArray> replies;
    for (;;) {
        if (m_buffer.isEmpty()) break;
        if (m_buffer.startsWith(kGpioPrefix)) {
            // An acknowledgement runs to the next "GPIO " or, when it ends in " OK", to its end.
            const qsizetype next = m_buffer.indexOf(kGpioPrefix, 1);
            if (next > 0) {
                replies.append(m_buffer.left(next));
                m_buffer.remove(0, next);
                continue;
            }
            if (m_buffer.endsWith(kOkEnd)) replies.append(std::exchange(m_buffer, {}));
            break;
        }
        // Anything else is a state report: fourteen characters, unless a "GPIO " comes first.
        const qsizetype next = m_buffer.indexOf(kGpioPrefix);
        // A prefix at position 10 makes the ten characters before it a short reply; at 14 or later
        // a full report stands in front and is cut by length below.
        if (next > 0 && next < kStateReportLength) {
            replies.append(m_buffer.left(next));
            m_buffer.remove(0, next);
            continue;
        }
        // Thirty characters without a prefix give two reports, and the last two characters wait
        // here.
        if (m_buffer.size() < kStateReportLength) break;
        replies.append(m_buffer.left(kStateReportLength));
        m_buffer.remove(0, kStateReportLength);
    }
    return replies;
}

QByteArray ModuleReplyStream::flush()
{
    return std::exchange(m_buffer, {});
}

ModuleSession::ModuleSession(SocketControl *socket, QObject *parent)
    : ModuleSession(socket, ModuleTimers{}, parent)
{
}

ModuleSession::ModuleSession(SocketControl *socket, ModuleTimers timers, QObject *parent)
    : QObject(parent), m_socket(socket ? socket : new SocketControl(this)),
      m_poll(timers.poll ? timers.poll : new QTimer(this)),
      m_retry(timers.retry ? timers.retry : new QTimer(this)),
      m_run(timers.run ? timers.run : new QTimer(this))
{
    // Only timers made here get the default intervals; those passed in keep their own.
    if (!timers.poll) m_poll->setInterval(kModulePollMs);
    if (!timers.retry) m_retry->setInterval(kModuleRetryMs);
    if (!timers.run) m_run->setInterval(kModuleRunStepMs);
    m_pollMs = m_poll->interval();
    connect(m_poll, &QTimer::timeout, this, &ModuleSession::pollTick);
    connect(m_retry, &QTimer::timeout, this, &ModuleSession::retryTick);
    connect(m_run, &QTimer::timeout, this, &ModuleSession::runTick);
    // When no more bytes come for this interval, what feed() held back, such as an acknowledgement
    // without " OK", is read as it stands.
    m_tail.setSingleShot(true);
    m_tail.setInterval(kModuleTailMs);
    connect(&m_tail, &QTimer::timeout, this, [this] {
        const QByteArray rest = m_stream.flush();
        if (!rest.isEmpty()) readReply(rest);
    });

    SocketControl *s = m_socket;
    connect(s, &SocketControl::Connected, this, &ModuleSession::onConnected);
    connect(s, &SocketControl::Error, this,
            [this](int number) { emit errorOccurred(platform::SocketError::fromNumber(number)); });
    connect(s, &SocketControl::PeerClosed, this, &ModuleSession::linkLost);
    connect(s, &SocketControl::DataArrival, this, &ModuleSession::onDataArrival);
}

ModuleSession::~ModuleSession() = default;

void ModuleSession::setEndpoint(const QString &host, quint16 port)
{
    m_host = host;
    m_port = port;
}

QString ModuleSession::endpointText() const
{
    return m_host + u':' + QString::number(m_port);
}

void ModuleSession::setPollInterval(int ms)
{
    // Zero or less also keeps startPolling() from starting the timer later. A positive value does
    // not start a stopped poll.
    m_pollMs = ms;
    if (ms <= 0)
        m_poll->stop();
    else
        m_poll->setInterval(ms);
}

void ModuleSession::startPolling()
{
    // A running timer keeps its count, as a window's timer switched on again does.
    if (m_pollMs > 0 && !m_poll->isActive()) m_poll->start();
}

void ModuleSession::stopPolling()
{
    m_poll->stop();
}

void ModuleSession::pollTick()
{
    // No message and no reconnect while the link is down.
    if (isLinkOpen()) sendCommand(readCommand());
}

bool ModuleSession::isLinkOpen() const
{
    return m_socket && m_socket->State() == SocketControl::StateConnected;
}

void ModuleSession::toggleLink()
{
    if (m_connected) {
        disconnectFromModule();
        return;
    }
    connectToModule();
}

void ModuleSession::connectToModule()
{
    // Emitted before m_host and m_port are read, so a directly connected handler can still call
    // setEndpoint() for this attempt.
    emit aboutToConnect();
    SocketControl *s = m_socket;
    if (!s || s->State() == SocketControl::StateConnected) return;
    // The link is not closed first: Connect starts a new attempt from any state.
    s->setProtocol(SocketControl::ProtocolTcp);
    s->setRemoteHost(m_host);
    s->setRemotePort(m_port);
    s->Connect();
}

void ModuleSession::disconnectFromModule()
{
    if (m_socket) m_socket->Close();
    // Half a reply from the closed link must not be read later as a reply of its own.
    m_tail.stop();
    m_stream.clear();
    if (m_connected) {
        m_connected = false;
        emit linkChanged(false);
    }
}

void ModuleSession::onConnected()
{
    // A link closed by the module may have left part of a reply behind, which would be joined to
    // the first bytes of this one.
    m_stream.clear();
    m_connected = true;
    emit linkChanged(true);
}

void ModuleSession::sendCommand(const QByteArray &text)
{
    SocketControl *s = m_socket;
    if (!s) return;
    if (s->State() == SocketControl::StateConnected) {
        if (s->SendData(text) == 0) emit commandSent(text);
        return;
    }
    // Only the latest command waits for the retry. A link that was up is closed here; the retry
    // then finds it closed and connects.
    emit reconnecting();
    setPending(text);
    // A running retry is not restarted, so a stream of commands cannot keep putting it off.
    if (!m_retry->isActive()) m_retry->start();
    toggleLink();
}

void ModuleSession::retryTick()
{
    // Stopped first so that sendCommand() can start it afresh. If the link is still down, that
    // call toggles the link and parks the command again, the line below empties it, and the next
    // tick just stops the timer.
    m_retry->stop();
    if (m_pendingCommand.isEmpty()) return;
    sendCommand(m_pendingCommand);
    // A retry that found the link down again is not kept: the command is dropped.
    setPending({});
}

void ModuleSession::setPending(const QByteArray &text)
{
    m_pendingCommand = text;
    emit pendingCommandChanged(text);
}

void ModuleSession::setOutput(int output, bool on)
{
    // An output number without a pin is dropped with no signal. m_state changes only when the
    // module's answer is read.
    const QString pin = outputPin(output);
    if (pin.isEmpty()) return;
    sendCommand(outputCommand(pin, on ? QStringLiteral("1") : QStringLiteral("0")));
}

void ModuleSession::startRun(bool on)
{
    // A second call during a run is ignored, even for the other direction. The first command goes
    // out one timer interval after the start.
    if (m_run->isActive()) return;
    // No poll between the commands of a run.
    m_runOn = on;
    m_runIndex = kSequenceFirstIndex;
    m_poll->stop();
    m_run->start();
    emit runStarted(on);
}

void ModuleSession::runTick()
{
    // Steps follow the timer and do not wait for the answer to the step before.
    const QString pin = QString::fromLatin1(iobuf[std::size_t(m_runIndex)]);
    sendCommand(m_runOn ? allOnStep(pin) : allOffStep(pin));
    // The signal carries the index of the next step: for indices F to L it reports F+1 up to L,
    // then F again after the last command.
    if (++m_runIndex <= kSequenceLastIndex) {
        emit runStepped(m_runOn, m_runIndex);
        return;
    }
    m_runIndex = kSequenceFirstIndex;
    // Stopped before runFinished, so a handler may start another run at once, which then stops the
    // poll again.
    m_run->stop();
    emit runStepped(m_runOn, m_runIndex);
    startPolling();
    emit runFinished(m_runOn);
}

void ModuleSession::onDataArrival()
{
    if (m_socket) handleArrival(m_socket->GetData());
}

void ModuleSession::handleArrival(const QByteArray &bytes)
{
    emit rawArrival(bytes);
    if (m_framing == ModuleFraming::PerArrival) {
        readReply(bytes);
        return;
    }
    // New bytes may complete the waiting reply, so the quiet time starts over, and only if
    // something is left.
    m_tail.stop();
    const QList<QByteArray> replies = m_stream.feed(bytes);
    for (const QByteArray &r : replies)
        readReply(r);
    if (!m_stream.pending().isEmpty()) m_tail.start();
}

void ModuleSession::readReply(const QByteArray &bytes)
{
    const QString text = replyText(bytes);
    emit replyRead(text);
    const Reply reply = parseReply(text);
    if (const auto *ack = std::get_if<Acknowledgement>(&reply)) {
        // Output 0 means the acknowledgement matches no numbered output, and it would index before
        // the array in setOutputState().
        if (ack->statusOk && ack->output != 0) setOutputState(ack->output, ack->on);
        emit acknowledged(*ack);
    } else if (const auto *report = std::get_if<StateReport>(&reply)) {
        for (const ElementState &s : report->states) {
            // outputNumber() gives 0 for an element that is not an output, which sends it to the
            // inputs.
            if (const int k = outputNumber(s.element))
                setOutputState(k, s.on);
            else
                setInputState(inputNumber(s.element), s.on);
        }
        emit stateReported(*report);
    }
}

void ModuleSession::setOutputState(int output, bool on)
{
    std::optional<bool> &known = m_state.outputs[std::size_t(output - 1)];
    // An empty optional equals neither true nor false, so the first report of a false is announced
    // as a change too.
    if (known == on) return;
    known = on;
    emit outputChanged(output, on);
}

void ModuleSession::setInputState(int input, bool on)
{
    std::optional<bool> &known = m_state.inputs[std::size_t(input - 1)];
    if (known == on) return;
    known = on;
    emit inputChanged(input, on);
}

void ModuleSession::resetState()
{
    // No signal goes out; the next report of each value counts as its first and is announced even
    // if nothing changed.
    m_state = ModuleState{};
}

} // namespace wifiio
