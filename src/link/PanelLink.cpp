// One panel's link: the connect action, the poll phases, errors and reply application, over the
// board session.
#include "PanelLink.h"

#include "Marks.h"
#include "discovery/DeviceTable.h"
#include "platform/Controls.h"
#include "platform/SocketControl.h"
#include "platform/Tag.h"

namespace boardlink
{

using platform::SocketControl;

// The initializers depend on the declaration order in the class: m_c is filled before m_session,
// which takes the socket from it. Moving m_session above m_c would read an unset pointer.
PanelLink::PanelLink(int index, PanelControls controls, LinkHooks hooks, QObject *parent)
    : QObject(parent), m_index(index), m_c(std::move(controls)), m_hooks(std::move(hooks)),
      m_session(new BoardSession(m_c.Winsocket, this))
{
    // The panel's own timer polls; each arrival is one reply, as the window reads it.
    m_session->setPollInterval(0);
    m_session->setFraming(Framing::PerArrival);
    connect(m_session, &BoardSession::frameSent, this, &PanelLink::frameSent);
    connect(m_session, &BoardSession::frameDropped, this, &PanelLink::frameDropped);
    connect(m_session, &BoardSession::errorOccurred, this, &PanelLink::Winsocket_Error);
    connect(m_session, &BoardSession::rawArrival, this, [this](const QByteArray &block) {
        if (m_hooks.showReceived) m_hooks.showReceived(echoLine(block));
    });
    // The display is updated before blockHandled goes out, so a directly connected listener finds
    // the marks already moved.
    connect(m_session, &BoardSession::replyReceived, this,
            [this](const Reply &reply, const QByteArray &block) {
                applyReply(reply);
                emit blockHandled(block);
            });
    if (platform::TimerControl *t = m_c.Timer_Socket)
        connect(t, &QTimer::timeout, this, &PanelLink::Timer_Socket_Timer);
}

PanelLink::~PanelLink() = default;

void PanelLink::ImageStatus_Click()
{
    // The picture changes before the state is checked, so a click on an open link shows it again
    // as well. A refused connection replaces it in Winsocket_Error.
    if (m_c.ImageStatus) m_c.ImageStatus->loadAppPicture(QString::fromLatin1(kLinkRunPicture));
    SocketControl *s = m_c.Winsocket;
    if (!s || s->State() == SocketControl::StateConnected) return;
    // A panel Tag that is no record number leaves host and port as they were.
    long long d = 0;
    const discovery::DeviceTableData *table = m_hooks.table;
    if (table && m_c.Frameio && platform::parseWholeNumber(platform::tag(m_c.Frameio), &d) &&
        table->contains(int(d))) {
        // contains() has vouched for the index before at() uses it. As an example of the port
        // conversion below, a stored -15536 becomes 65536 - 15536 = 50000.
        const discovery::DeviceRecord &r = table->at(int(d));
        // The record keeps the port in 16 signed bits; on the wire a port is unsigned.
        m_session->setEndpoint(r.Ip, quint16(r.Port));
    }
    // This runs with or without a matching record; without one the session keeps the endpoint it
    // already had.
    m_session->connectToBoard();
}

void PanelLink::SendToPanel(const QByteArray &frame)
{
    m_session->send(frame);
}

void PanelLink::closeLink()
{
    m_session->disconnectFromBoard();
}

// Nothing is applied here directly: the echo and the display change come from the session's
// rawArrival and replyReceived signals, connected in the constructor.
void PanelLink::handleBlock(const QByteArray &block)
{
    m_session->handleArrival(block);
}

void PanelLink::Timer_Socket_Timer()
{
    platform::TimerControl *t = m_c.Timer_Socket;
    if (!t) return;
    // The Tag moves from "0" to "1" before the count query is sent and does not wait for an
    // answer, so the next tick already asks for the status. With any other Tag a tick sends
    // nothing.
    const QString phase = platform::tag(t);
    if (phase == QLatin1String(kPollAskCount)) {
        platform::setTag(t, QString::fromLatin1(kPollAskStatus));
        SendToPanel(countQueryFrame());
    } else if (phase == QLatin1String(kPollAskStatus)) {
        SendToPanel(statusQueryFrame());
    }
}

void PanelLink::Winsocket_Error(const platform::SocketError &error)
{
    // Every error is logged by number, but only a refused connection changes the status picture.
    if (m_hooks.appendLog) m_hooks.appendLog(QString::number(error.number()), 1);
    if (error.reason() == platform::SocketError::ConnectionRefused && m_c.ImageStatus)
        m_c.ImageStatus->loadAppPicture(QString::fromLatin1(kLinkStopPicture));
}

void PanelLink::applyReply(const Reply &reply)
{
    const ReplyEffect e = effectOf(reply);
    // Relay numbers become array indexes here, 1 to 0 and 12 to 11. There is no range check
    // because decodeReply and effectOf yield only 1 to 12. A missing image is tolerated, since
    // switchMark returns false on null.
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
    // The count is stored before the hook runs, so a hook that reads the record finds the new
    // value.
    if (e.relayCount) {
        discovery::DeviceTableData *table = m_hooks.table;
        if (table && table->contains(m_index)) {
            (*table)[m_index].RelayCount = qint16(*e.relayCount);
            if (m_hooks.arrangeRelayButtons) m_hooks.arrangeRelayButtons(m_index);
        }
    }
}

} // namespace boardlink
