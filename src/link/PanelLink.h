// The link of one device panel to its relay board: the connect action, the once-a-second poll,
// sending command frames without ever holding up the window, socket errors, and applying each
// received block to the panel's display.
#pragma once

#include "RelayProtocol.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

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

namespace boardlink
{

inline constexpr int kPollIntervalMs = 1000;
// How long a frame that found the link down waits for it to open.
inline constexpr int kConnectWaitMs = 200;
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

    int pendingFrames() const { return int(m_pending.size()); }
    qint64 framesSent() const { return m_sent; }
    qint64 framesDropped() const { return m_dropped; }

  signals:
    void frameSent(const QByteArray &frame);
    void frameDropped(const QByteArray &frame);
    // A block was read and applied.
    void blockHandled(const QByteArray &block);

  private:
    struct Pending {
        QByteArray frame;
        QDeadlineTimer deadline;
    };

    void Timer_Socket_Timer();
    void Winsocket_DataArrival();
    void Winsocket_Error(int number);
    void Winsocket_Connected();

    void sendNow(const QByteArray &frame);
    void sendPending();
    void dropExpired();
    void armWait();
    void applyReply(const Reply &reply);

    int m_index;
    PanelControls m_c;
    LinkHooks m_hooks;
    QList<Pending> m_pending;
    QTimer m_wait; // fires when the oldest waiting frame's time is up
    qint64 m_sent = 0;
    qint64 m_dropped = 0;
};

} // namespace boardlink
