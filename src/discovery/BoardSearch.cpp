// The board search: request, replies from other hosts, one report per board and search.
#include "BoardSearch.h"

#include "platform/SocketControl.h"
#include "platform/UdpSearch.h"

namespace discovery
{

BoardSearch::BoardSearch(platform::SocketControl *socket, QObject *parent)
    : DeviceSearch(socket, parent)
{
    udpSearch()->setTargets({QString::fromLatin1(kSearchBroadcastHost)});
    setTargetPort(kSearchPort);
    setLocalPort(kSearchPort);
    setTimeout(kBoardSearchTimeoutMs);
    connect(udpSearch(), &platform::UdpSearch::datagram, this, &BoardSearch::onDatagram);
}

BoardSearch::~BoardSearch() = default;

void BoardSearch::setTargets(const QStringList &hosts)
{
    udpSearch()->setTargets(hosts);
}
QStringList BoardSearch::targets() const
{
    return udpSearch()->targets();
}

platform::SocketError BoardSearch::start()
{
    m_found.clear();
    m_seen.clear();
    return udpSearch()->start(SearchRequest());
}

void BoardSearch::onDatagram(const QByteArray &data, const QString &sender)
{
    // The own broadcast comes back from the address of the interface it left by: any own
    // address is this program.
    platform::SocketControl *s = udpSearch()->socket();
    if ((s && sender == s->LocalIP()) || platform::SocketControl::isOwnAddress(sender)) return;
    const std::optional<SearchReply> reply = parseSearchReply(data);
    if (!reply) return;
    FoundBoard board{sender, reply->name, std::nullopt, reply->mac};
    if (reply->version) board.version = reply->version->toInt();
    emit replyReceived(board);
    if (m_seen.contains(sender)) return;
    m_seen.insert(sender);
    m_found.append(board);
    emit boardFound(board);
}

} // namespace discovery
