// The board search: request, replies from other hosts, one report per board and search.
#include "BoardSearch.h"

#include "platform/SocketControl.h"
#include "platform/UdpSearch.h"

namespace discovery
{

BoardSearch::BoardSearch(platform::SocketControl *socket, QObject *parent)
    : QObject(parent), m_search(new platform::UdpSearch(socket, this))
{
    m_search->setTargets({QString::fromLatin1(kSearchBroadcastHost)});
    m_search->setTargetPort(kSearchPort);
    m_search->setLocalPort(kSearchPort);
    m_search->setTimeout(kBoardSearchTimeoutMs);
    connect(m_search, &platform::UdpSearch::datagram, this, &BoardSearch::onDatagram);
    connect(m_search, &platform::UdpSearch::finished, this, &BoardSearch::finished);
    connect(m_search, &platform::UdpSearch::sendingFinished, this, &BoardSearch::sendingFinished);
    connect(m_search, &platform::UdpSearch::note, this, &BoardSearch::note);
}

BoardSearch::~BoardSearch() = default;

void BoardSearch::setPace(int ms)
{
    m_search->setPace(ms);
}

bool BoardSearch::isSending() const
{
    return m_search->isSending();
}

QList<platform::DatagramTarget> BoardSearch::sentTo() const
{
    return m_search->sentTo();
}

void BoardSearch::setTargets(const QStringList &hosts)
{
    m_search->setTargets(hosts);
}
QStringList BoardSearch::targets() const
{
    return m_search->targets();
}
void BoardSearch::setTargetPort(int port)
{
    m_search->setTargetPort(port);
}
int BoardSearch::targetPort() const
{
    return m_search->targetPort();
}
void BoardSearch::setLocalPort(int port)
{
    m_search->setLocalPort(port);
}
int BoardSearch::localPort() const
{
    return m_search->localPort();
}
void BoardSearch::setLocalPortFallback(bool on)
{
    m_search->setLocalPortFallback(on);
}
void BoardSearch::setTimeout(int ms)
{
    m_search->setTimeout(ms);
}
int BoardSearch::timeout() const
{
    return m_search->timeout();
}
bool BoardSearch::isRunning() const
{
    return m_search->isRunning();
}
int BoardSearch::boundPort() const
{
    return m_search->boundPort();
}

int BoardSearch::start()
{
    m_found.clear();
    m_seen.clear();
    return m_search->start(SearchRequest());
}

void BoardSearch::stop()
{
    m_search->stop();
}

void BoardSearch::onDatagram(const QByteArray &data, const QString &sender)
{
    // The own broadcast comes back from the address of the interface it left by: any own
    // address is this program.
    platform::SocketControl *s = m_search->socket();
    if ((s && sender == s->LocalIP()) || platform::SocketControl::isOwnAddress(sender)) return;
    const std::optional<SearchReply> reply = parseSearchReply(data);
    if (!reply) return;
    FoundBoard board{sender, reply->name, std::nullopt};
    if (reply->version) board.version = reply->version->toInt();
    emit replyReceived(board);
    if (m_seen.contains(sender)) return;
    m_seen.insert(sender);
    m_found.append(board);
    emit boardFound(board);
}

} // namespace discovery
