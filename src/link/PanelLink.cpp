// One panel's link: connect, poll, non-blocking send, errors and reply application.
#include "PanelLink.h"

#include "Marks.h"
#include "discovery/DeviceTable.h"
#include "platform/Controls.h"
#include "platform/SocketControl.h"
#include "platform/Tag.h"

namespace boardlink
{

using platform::SocketControl;

PanelLink::PanelLink(int index, PanelControls controls, LinkHooks hooks, QObject *parent)
    : QObject(parent), m_index(index), m_c(std::move(controls)), m_hooks(std::move(hooks))
{
    m_wait.setSingleShot(true);
    m_wait.setTimerType(Qt::PreciseTimer);
    connect(&m_wait, &QTimer::timeout, this, [this] {
        dropExpired();
        armWait();
    });
    if (SocketControl *s = m_c.Winsocket) {
        connect(s, &SocketControl::DataArrival, this, &PanelLink::Winsocket_DataArrival);
        connect(s, &SocketControl::Error, this,
                [this](int number, const QString &) { Winsocket_Error(number); });
        connect(s, &SocketControl::Connected, this, &PanelLink::Winsocket_Connected);
    }
    if (platform::TimerControl *t = m_c.Timer_Socket)
        connect(t, &QTimer::timeout, this, &PanelLink::Timer_Socket_Timer);
}

PanelLink::~PanelLink() = default;

void PanelLink::ImageStatus_Click()
{
    if (m_c.ImageStatus) m_c.ImageStatus->loadAppPicture(QString::fromLatin1(kLinkRunPicture));
    SocketControl *s = m_c.Winsocket;
    if (!s || s->State() == SocketControl::StateConnected) return;
    s->setProtocol(SocketControl::ProtocolTcp);
    // A panel Tag that is no record number leaves host and port as they were.
    long long d = 0;
    auto &table = discovery::DeviceTable();
    if (m_c.Frameio && platform::parseWholeNumber(platform::tag(m_c.Frameio), &d) &&
        table.contains(int(d))) {
        const discovery::DeviceRecord &r = table.at(int(d));
        s->setRemoteHost(r.Ip);
        // The record keeps the port in 16 signed bits; on the wire a port is unsigned.
        s->setRemotePort(quint16(r.Port));
    }
    s->Connect();
}

void PanelLink::SendToPanel(const QByteArray &frame)
{
    SocketControl *s = m_c.Winsocket;
    if (!s) return;
    dropExpired();
    if (s->State() == SocketControl::StateConnected) {
        // Frames that waited for this link go first, so the board sees them in order.
        sendPending();
        sendNow(frame);
        return;
    }
    if (s->RemoteHost().isEmpty()) {
        // The connect action never ran (a panel without relays is not filled): there is no
        // board to connect to, so the frame is lost at once, without a connection error.
        ++m_dropped;
        emit frameDropped(frame);
        return;
    }
    s->Connect();
    m_pending.append({frame, QDeadlineTimer(kConnectWaitMs, Qt::PreciseTimer)});
    armWait();
}

void PanelLink::closeLink()
{
    m_wait.stop();
    for (const Pending &p : std::exchange(m_pending, {})) {
        ++m_dropped;
        emit frameDropped(p.frame);
    }
    if (m_c.Winsocket) m_c.Winsocket->Close();
}

void PanelLink::sendNow(const QByteArray &frame)
{
    // A send the socket refuses loses the frame without a message.
    if (m_c.Winsocket && m_c.Winsocket->SendData(frame) == 0) {
        ++m_sent;
        emit frameSent(frame);
    } else {
        ++m_dropped;
        emit frameDropped(frame);
    }
}

void PanelLink::sendPending()
{
    dropExpired();
    m_wait.stop();
    for (const Pending &p : std::exchange(m_pending, {}))
        sendNow(p.frame);
}

void PanelLink::dropExpired()
{
    // Deadlines grow along the queue, so the expired frames are at its front.
    while (!m_pending.isEmpty() && m_pending.first().deadline.hasExpired()) {
        const QByteArray frame = m_pending.takeFirst().frame;
        ++m_dropped;
        emit frameDropped(frame);
    }
}

void PanelLink::armWait()
{
    if (m_pending.isEmpty()) {
        m_wait.stop();
        return;
    }
    m_wait.start(int(std::max<qint64>(0, m_pending.first().deadline.remainingTime())));
}

void PanelLink::Winsocket_Connected()
{
    if (m_c.Winsocket && m_c.Winsocket->State() == SocketControl::StateConnected) sendPending();
}

void PanelLink::Timer_Socket_Timer()
{
    platform::TimerControl *t = m_c.Timer_Socket;
    if (!t) return;
    const QString phase = platform::tag(t);
    if (phase == QLatin1String(kPollAskCount)) {
        platform::setTag(t, QString::fromLatin1(kPollAskStatus));
        SendToPanel(countQueryFrame());
    } else if (phase == QLatin1String(kPollAskStatus)) {
        SendToPanel(statusQueryFrame());
    }
}

void PanelLink::Winsocket_Error(int number)
{
    if (m_hooks.appendLog) m_hooks.appendLog(QString::number(number), 1);
    if (number == platform::kErrConnectionRefused && m_c.ImageStatus)
        m_c.ImageStatus->loadAppPicture(QString::fromLatin1(kLinkStopPicture));
}

void PanelLink::Winsocket_DataArrival()
{
    if (m_c.Winsocket) handleBlock(m_c.Winsocket->GetData());
}

void PanelLink::handleBlock(const QByteArray &block)
{
    if (m_hooks.showReceived) m_hooks.showReceived(echoLine(block));
    applyReply(decodeReply(block));
    emit blockHandled(block);
}

void PanelLink::applyReply(const Reply &reply)
{
    const ReplyEffect e = effectOf(reply);
    for (const auto &[relay, on] : e.relays) {
        platform::ImageControl *image = m_c.ImageButton[relay - kFirstRelay];
        if (on)
            ledon(image);
        else
            ledoff(image);
    }
    if (e.normal) switchMark(m_c.ImageNormal, *e.normal, kNormalOnPicture, kNormalOffPicture);
    if (e.bypass) switchMark(m_c.ImageBypass, *e.bypass, kBypassOnPicture, kBypassOffPicture);
    if (e.volts && m_c.LabelVoltage) m_c.LabelVoltage->setText(voltageCaption(*e.volts));
    if (e.relayCount) {
        auto &table = discovery::DeviceTable();
        if (table.contains(m_index)) {
            table[m_index].RelayCount = qint16(*e.relayCount);
            if (m_hooks.arrangeRelayButtons) m_hooks.arrangeRelayButtons(m_index);
        }
    }
}

} // namespace boardlink
