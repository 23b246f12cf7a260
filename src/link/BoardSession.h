// One TCP link to one relay board, with no widgets: connect and reconnect, the poll (7E once,
// then 0A), sending frames without ever holding up the event loop, socket errors, and the
// board's state as the board reports it, with a signal for every change and one for every
// arrival. The windows' panels, the command-line tool and the bridge are views over it.
#pragma once

#include "RelayProtocol.h"
#include "ReplyStream.h"
#include "platform/SocketControl.h"
#include "platform/SocketError.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <array>
#include <optional>

namespace boardlink
{

// The board's TCP port as discovery records it.
inline constexpr quint16 kBoardPort = 23;
// The windows' poll interval.
inline constexpr int kSessionPollMs = 1000;
// How long a frame that found the link down waits for it to open.
inline constexpr int kSessionConnectWaitMs = 200;

// What the board has reported so far; nothing is assumed before it says so.
struct BoardState {
    std::optional<int> relayCount;                       // FE, 1..12
    std::array<std::optional<bool>, kRelayCount> relays; // relay n at n - 1
    std::optional<bool> normal;                          // 84 / 85
    std::optional<bool> bypass;                          // FB / FC
    std::optional<int> volts;                            // FD
    // The relays the board has (at most twelve), relay 1 first; relays never reported read off.
    QList<bool> relayList() const;
};

// How arrivals become replies.
enum class Framing {
    Stream,     // cut by the lengths of the reply table (ReplyStream)
    PerArrival, // every arrival is one reply: bytes past its code's length are not read
};

class BoardSession : public QObject
{
    Q_OBJECT
  public:
    // Works on `socket` when given (a panel's own socket), else on a socket of its own.
    explicit BoardSession(platform::SocketControl *socket = nullptr, QObject *parent = nullptr);
    ~BoardSession() override;

    // Where the board is. Takes effect at the next connection attempt.
    void setEndpoint(const QString &host, quint16 port = kBoardPort);
    QString host() const { return m_host; }
    quint16 port() const { return m_port; }
    // "host:port", the way messages name the board.
    QString endpointText() const;

    void setFraming(Framing framing) { m_framing = framing; }
    Framing framing() const { return m_framing; }

    // The poll: the first tick sends 7E, every later one 0A, each through send(). 0 stops it.
    void setPollInterval(int ms);
    int pollInterval() const { return m_pollMs; }
    // Starts the poll timer with the phase back at 7E; stopPolling() stops it.
    void startPolling();
    void stopPolling();
    bool isPolling() const { return m_poll.isActive(); }
    // One poll step now (what a tick does).
    void pollTick();
    // Whether the count query has gone out (the phase after the first tick).
    bool countAsked() const { return m_countAsked; }

    // How long a frame waits for the link to open (200 ms).
    void setConnectWait(int ms) { m_connectWaitMs = ms; }
    int connectWait() const { return m_connectWaitMs; }

    // Starts a connection attempt unless the link is open or one is under way.
    void connectToBoard();
    // Closes the link and drops waiting frames; a later send() or connectToBoard() opens it again.
    void disconnectFromBoard();
    // Closes and opens the link again.
    void reconnect();
    bool isLinkUp() const;

    // Sends one command frame. On an open link it goes out at once. Otherwise a connection
    // attempt starts and the frame waits, without holding up the event loop, at most
    // connectWait() ms for the link to open: it goes out when the link opens within that time
    // and is dropped when the time is up. Frames that wait together keep their order.
    void send(const QByteArray &frame);

    // Reads an arrival as the socket would deliver it (the windows' tests and the framing use it).
    void handleArrival(const QByteArray &block);

    const BoardState &state() const { return m_state; }
    // Forgets what the board reported (a new board behind the same session).
    void resetState();

    platform::SocketControl *socket() const { return m_socket; }
    int pendingFrames() const { return int(m_pending.size()); }
    qint64 framesSent() const { return m_sent; }
    qint64 framesDropped() const { return m_dropped; }
    // The last socket error, none since the link last opened.
    platform::SocketError lastError() const { return m_lastError; }

  signals:
    void linkChanged(bool up);
    // A socket error: refused, timed out, unreachable, ...
    void errorOccurred(const platform::SocketError &error);
    // Every arrival as read from the socket, before any framing.
    void rawArrival(const QByteArray &block);
    // Every reply as framed, with its bytes: also one that changes nothing or is not understood.
    void replyReceived(const boardlink::Reply &reply, const QByteArray &bytes);
    // Changes of the state, each once per reply that changes it.
    void relayChanged(int relay, bool on);
    void relaysChanged(); // after the relayChanged() signals of one reply
    void normalChanged(bool on);
    void bypassChanged(bool on);
    void voltageChanged(int volts);
    void relayCountChanged(int count);
    // A reply the state does not take (a relay count outside 1..12); replyReceived() follows.
    void badReply(const QByteArray &bytes, const QString &why);
    // Frames handed to the socket, and frames lost (link did not open in time, send refused).
    void frameSent(const QByteArray &frame);
    void frameDropped(const QByteArray &frame);

  private:
    struct Pending {
        QByteArray frame;
        QDeadlineTimer deadline;
    };

    void onConnected();
    void onError(int number);
    void onPeerClosed();
    void onDataArrival();
    void applyReply(const Reply &reply, const QByteArray &bytes);
    void setLinkUp(bool up);
    void sendNow(const QByteArray &frame);
    void sendPending();
    void dropExpired();
    void armWait();

    QPointer<platform::SocketControl> m_socket;
    QString m_host;
    quint16 m_port = kBoardPort;
    Framing m_framing = Framing::Stream;
    ReplyStream m_stream;
    QTimer m_tail; // reads a reply that stays incomplete
    int m_pollMs = kSessionPollMs;
    QTimer m_poll;
    bool m_countAsked = false;
    int m_connectWaitMs = kSessionConnectWaitMs;
    QList<Pending> m_pending;
    QTimer m_wait; // fires when the oldest waiting frame's time is up
    BoardState m_state;
    bool m_linkUp = false;
    platform::SocketError m_lastError;
    qint64 m_sent = 0;
    qint64 m_dropped = 0;
};

} // namespace boardlink
