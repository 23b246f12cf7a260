// One search on UDP: a request sent from one bound socket to a list of target addresses, the
// datagrams that come back, and the time limit. The board search and the module search are
// built on it; it links no widgets.
#pragma once

#include "SearchDatagrams.h"
#include "SocketControl.h"
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

namespace platform
{
class PacedSender;

class UdpSearch : public QObject
{
    Q_OBJECT
  public:
    // Works on `socket` when given (a window's own search socket), else on a socket of its own.
    explicit UdpSearch(SocketControl *socket = nullptr, QObject *parent = nullptr);
    ~UdpSearch() override;

    // Where the request goes: every address of the list, each on the target port. The limited
    // broadcast 255.255.255.255 goes out of every adapter of this computer, one datagram each
    // (the adapter list is read at each start).
    void setTargets(const QStringList &hosts) { m_targets = hosts; }
    // Datagrams given one by one, each with its adapter where it has one (the Wi-Fi IO search's
    // subnet broadcasts); when not empty they are sent instead of the target list.
    void setDatagramTargets(const QList<DatagramTarget> &targets) { m_datagramTargets = targets; }
    QStringList targets() const { return m_targets; }
    void setTargetPort(int port) { m_targetPort = port; }
    int targetPort() const { return m_targetPort; }
    // The local port the request leaves from and the replies come to.
    void setLocalPort(int port) { m_localPort = port; }
    int localPort() const { return m_localPort; }
    // When the local port is taken, send from a free port instead (and say so through note())
    // rather than fail. Off: the search fails with the error 10048.
    void setLocalPortFallback(bool on) { m_fallback = on; }
    bool localPortFallback() const { return m_fallback; }
    // 0 (the default): every datagram at once. Otherwise one datagram per `ms`, for address
    // ranges; the time limit then counts from the last datagram.
    void setPace(int ms) { m_paceMs = ms; }
    int pace() const { return m_paceMs; }
    // How long replies are awaited after the request; 0 waits until stop().
    void setTimeout(int ms) { m_timeoutMs = ms; }
    int timeout() const { return m_timeoutMs; }

    // Binds (again) and sends the request to every target. Returns no error, or the one that
    // kept the request from going out to any target (AddressInUse when the local port is taken
    // and there is no fallback). Replies to an earlier request are no longer read.
    SocketError start(const QByteArray &request);
    // Stops listening and closes the socket; finished() is not raised.
    void stop();
    // Between start() and the time limit (or stop()).
    bool isRunning() const { return m_running; }
    // The local port actually bound by the last start() (the fallback port when it was used).
    int boundPort() const { return m_boundPort; }
    // The datagrams the last start() planned, each adapter named where one was: what a search
    // that heard nothing tried.
    const QList<DatagramTarget> &sentTo() const { return m_sentTo; }
    // Still sending a paced run.
    bool isSending() const;

    SocketControl *socket() const { return m_socket; }

  signals:
    // One per datagram received from start() until stop() (also after the time limit), the own
    // request's echo included: the caller knows what its replies look like.
    void datagram(const QByteArray &data, const QString &sender);
    // The time limit has passed (never after stop()).
    void finished();
    // A paced run has sent its last datagram (the time limit starts now).
    void sendingFinished();
    // A remark for people, in one line: the fallback port, a target that could not be reached.
    void note(const QString &text);

  private:
    int sendRequest(const QByteArray &request);
    int sendOne(const QByteArray &request, const DatagramTarget &target);
    void onArrival();
    void startTimeLimit();

    QPointer<SocketControl> m_socket;
    QStringList m_targets;
    int m_targetPort = 0;
    int m_localPort = 0;
    bool m_fallback = true;
    int m_timeoutMs = 0;
    int m_paceMs = 0;
    QList<DatagramTarget> m_sentTo;
    QList<DatagramTarget> m_datagramTargets;
    ReplyFilter m_filter;
    PacedSender *m_pacer = nullptr;
    int m_boundPort = 0;
    bool m_running = false;
    bool m_listening = false;
    QTimer m_timer;
};

} // namespace platform
