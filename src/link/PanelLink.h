// The link of one device panel to its relay board: a view over the board session that works on
// the panel's socket. The panel keeps its poll phase in its poll timer's Tag, the session does
// the sending (never holding up the window), and every arrival is read as one reply and applied
// to the panel's display.
#pragma once

#include "BoardSession.h"
#include "RelayProtocol.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>

#include <array>
#include <functional>

namespace platform
{
class FrameControl;
class ImageControl;
class LabelControl;
class SocketControl;
class TimerControl;
} // namespace platform

namespace discovery
{
class DeviceTableData;
}

namespace boardlink
{

inline constexpr int kPollIntervalMs = kSessionPollMs;
// How long a frame that found the link down waits for it to open.
inline constexpr int kConnectWaitMs = kSessionConnectWaitMs;
// Poll phases kept in the Tag of the panel's poll timer.
inline constexpr char kPollAskCount[] = "0";
inline constexpr char kPollAskStatus[] = "1";

// The members of one panel the link works on. The panel owns them; the link only points at them.
struct PanelControls {
    QPointer<platform::FrameControl> Frameio; // Tag: the panel's DeviceTable index
    QPointer<platform::TimerControl> Timer_Socket;
    QPointer<platform::SocketControl> Winsocket;
    QPointer<platform::ImageControl> ImageStatus;
    QPointer<platform::ImageControl> ImageNormal;
    QPointer<platform::ImageControl> ImageBypass;
    QPointer<platform::LabelControl> LabelVoltage;
    std::array<QPointer<platform::ImageControl>, kRelayCount> ImageButton; // relay n at n - 1
};

struct LinkHooks {
    discovery::DeviceTableData *table = nullptr;         // the window's records
    std::function<void(const QString &, int)> appendLog; // the window's log
    std::function<void(const QString &)> showReceived;   // the window's TextReceive
    std::function<void(int)> arrangeRelayButtons;        // after the board told its count
};

class PanelLink : public QObject
{
    Q_OBJECT
  public:
    // Connects itself to the panel's socket and poll timer.
    PanelLink(int index, PanelControls controls, LinkHooks hooks, QObject *parent = nullptr);
    ~PanelLink() override;

    int index() const { return m_index; }

    // The connect action (a click on the status image, and filling the panel): shows "run.jpg"
    // and, unless the link is open, connects to the board of the panel's DeviceTable record.
    void ImageStatus_Click();

    // Sends one command frame. On an open link it goes out at once. Otherwise a connection attempt
    // starts and the frame waits, without holding up the window, at most kConnectWaitMs for the
    // link to open: it goes out when the link opens within that time and is dropped when the time
    // is up. Frames that wait together keep their order.
    void SendToPanel(const QByteArray &frame);

    // Closes the socket; frames still waiting are dropped.
    void closeLink();

    // What an arrival does with the bytes it read: the echo, then the reply on the display.
    void handleBlock(const QByteArray &block);

    int pendingFrames() const { return m_session->pendingFrames(); }
    qint64 framesSent() const { return m_session->framesSent(); }
    qint64 framesDropped() const { return m_session->framesDropped(); }
    BoardSession *session() const { return m_session; }

  signals:
    void frameSent(const QByteArray &frame);
    void frameDropped(const QByteArray &frame);
    // A block was read and applied.
    void blockHandled(const QByteArray &block);

  private:
    void Timer_Socket_Timer();
    void Winsocket_Error(const platform::SocketError &error);
    void applyReply(const Reply &reply);

    int m_index;
    PanelControls m_c;
    LinkHooks m_hooks;
    BoardSession *m_session;
};

} // namespace boardlink
