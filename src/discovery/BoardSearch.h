// The relay-board search with no widgets: the request FF 01 01 02 to the broadcast address on
// port 1901, every board that answers reported once per search as its reply arrives, and the
// end when the time is up.
#pragma once

#include "SearchProtocol.h"
#include "platform/SearchDatagrams.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace platform
{
class SocketControl;
class UdpSearch;
} // namespace platform

namespace discovery
{

// How long the search waits for replies unless told otherwise.
inline constexpr int kBoardSearchTimeoutMs = 2000;

struct FoundBoard {
    QString address; // the sender's dotted IPv4 text
    QString name;
    std::optional<int> version; // as the device list shows it; absent when the reply lacks it
    // The version as the device list's text: decimal, empty when absent.
    QString versionText() const { return version ? QString::number(*version) : QString(); }
    friend bool operator==(const FoundBoard &, const FoundBoard &) = default;
};

class BoardSearch : public QObject
{
    Q_OBJECT
  public:
    // Works on `socket` when given (a window's own search socket), else on a socket of its own.
    explicit BoardSearch(platform::SocketControl *socket = nullptr, QObject *parent = nullptr);
    ~BoardSearch() override;

    // Endpoints; the defaults are the real network's (255.255.255.255:1901 from local port 1901).
    void setTargets(const QStringList &hosts);
    QStringList targets() const;
    void setTargetPort(int port);
    int targetPort() const;
    void setLocalPort(int port);
    int localPort() const;
    // When the local port is taken (a window holds it), send from a free port and say so through
    // note(); off, the search fails with 10048 as the window's does.
    void setLocalPortFallback(bool on);
    // 2000 ms by default; 0 waits until stop().
    void setTimeout(int ms);
    int timeout() const;
    // 0 (the default): every datagram at once; the limited broadcast goes out of each adapter.
    // Otherwise one datagram per `ms` (address ranges, kSearchPaceMs), the time limit counting
    // from the last.
    void setPace(int ms);
    // Still sending a paced run; sendingFinished() comes after its last datagram.
    bool isSending() const;
    // The datagrams the last start() sent, each adapter named: what a search that heard nothing
    // tried.
    QList<platform::DatagramTarget> sentTo() const;

    // Sends the request; returns 0 or the error number that kept it from going out. The list of
    // boards found starts empty again.
    int start();
    void stop();
    bool isRunning() const;
    int boundPort() const;

    // Each board once, in the order of their first replies.
    const QList<FoundBoard> &found() const { return m_found; }

  signals:
    // Every accepted reply, a second one from the same board too (the window lists each).
    void replyReceived(const discovery::FoundBoard &board);
    // A board heard for the first time in this search.
    void boardFound(const discovery::FoundBoard &board);
    // The time is up.
    void finished();
    void sendingFinished();
    // A remark for people in one line (the fallback port).
    void note(const QString &text);

  private:
    void onDatagram(const QByteArray &data, const QString &sender);

    platform::UdpSearch *m_search;
    QList<FoundBoard> m_found;
    QSet<QString> m_seen;
};

} // namespace discovery
