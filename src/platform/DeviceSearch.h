// What the board search and the module search share: one UdpSearch, its endpoints, time limit
// and pace passed through, and its end and remarks as signals. Each kind of device adds its own
// request, targets and reading of the replies; it links no widgets.
#pragma once

#include "SearchDatagrams.h"

#include <QList>
#include <QObject>
#include <QString>

namespace platform
{
class SocketControl;
class UdpSearch;

class DeviceSearch : public QObject
{
    Q_OBJECT
  public:
    ~DeviceSearch() override;

    void setTargetPort(int port);
    int targetPort() const;
    void setLocalPort(int port);
    int localPort() const;
    // When the local port is taken (a window holds it), send from a free port and say so through
    // note(); off, the search fails as the window's does.
    void setLocalPortFallback(bool on);
    // How long replies are awaited; 0 waits until stop().
    void setTimeout(int ms);
    int timeout() const;
    // 0 (the default): every datagram at once. Otherwise one datagram per `ms` (address
    // ranges), the time limit counting from the last.
    void setPace(int ms);
    // Still sending a paced run; sendingFinished() comes after its last datagram.
    bool isSending() const;
    // The datagrams the last start() sent, each adapter named: what a search that heard nothing
    // tried.
    QList<DatagramTarget> sentTo() const;

    void stop();
    bool isRunning() const;
    int boundPort() const;

  signals:
    // The time is up.
    void finished();
    void sendingFinished();
    // A remark for people in one line (the fallback port).
    void note(const QString &text);

  protected:
    // Works on `socket` when given (a window's own search socket), else on a socket of its own.
    explicit DeviceSearch(SocketControl *socket, QObject *parent);
    UdpSearch *udpSearch() const { return m_search; }

  private:
    UdpSearch *m_search;
};

} // namespace platform
