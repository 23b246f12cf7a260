// A loopback address and port where a TCP connect neither succeeds nor fails: a listener whose
// accept queue is kept full, so the kernel drops every further handshake and the client's
// attempt stays under way. Stands for a board that is switched off behind a switch.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

class UnreachableBoard
{
  public:
    UnreachableBoard() = default;
    UnreachableBoard(const UnreachableBoard &) = delete;
    UnreachableBoard &operator=(const UnreachableBoard &) = delete;
    ~UnreachableBoard()
    {
        for (int fd : m_fillers)
            ::close(fd);
        for (int fd : m_taken)
            ::close(fd);
        if (m_listener >= 0) ::close(m_listener);
    }

    // Listens on address:ephemeral with no room in its accept queue. False on failure.
    bool start(const QString &address = QStringLiteral("127.0.0.9"))
    {
        m_address = address;
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_listener < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = 0;
        if (::inet_pton(AF_INET, address.toLatin1().constData(), &a.sin_addr) != 1) return false;
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::listen(m_listener, 0) != 0)
            return false;
        socklen_t len = sizeof a;
        if (::getsockname(m_listener, reinterpret_cast<sockaddr *>(&a), &len) != 0) return false;
        m_port = ntohs(a.sin_port);
        // Connections that complete fill the queue (nobody accepts them); the first one that
        // does not complete shows that the queue is full.
        for (int k = 0; k < 16; ++k) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) return false;
            m_fillers.push_back(fd);
            if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 &&
                errno != EINPROGRESS)
                return false;
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 300) == 0) return true; // this handshake hangs: the queue is full
        }
        return false;
    }

    QString address() const { return m_address; }
    quint16 port() const { return m_port; }

    // Takes what waits in the accept queue, so the board becomes reachable (a connect that is
    // still retrying completes with its next SYN), and reads what the taken links sent so far.
    // Returns at once; call it again and again while the event loop runs.
    void pump()
    {
        pollfd l{m_listener, POLLIN, 0};
        while (::poll(&l, 1, 0) > 0 && (l.revents & POLLIN)) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) break;
            m_taken.push_back(fd);
        }
        for (int fd : m_taken) {
            char buf[256];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0)
                m_got.append(buf, n);
        }
    }
    // All bytes read from the taken links.
    QByteArray received() const { return m_got; }

  private:
    QString m_address;
    int m_listener = -1;
    quint16 m_port = 0;
    std::vector<int> m_fillers;
    std::vector<int> m_taken;
    QByteArray m_got;
};
