// Search addresses, ranges and the description of what a search tried.
#include "SearchTargets.h"

#include <QStringList>

#include <algorithm>

namespace discovery
{
namespace
{
// Turns typed text into IPv4 addresses or ranges, spreads a range into datagram targets, and
// writes addresses and targets back as text for messages and logs. Addresses travel as 32-bit
// numbers with the first octet in the top byte, so masks and neighbours are plain arithmetic.
// parseSearchAddress checks the input and yields a SearchRange or an error, rangeTargets asks that
// range for its hosts, and describeTargets parses the host texts again to shorten a run.
quint32 maskOf(int prefix)
{
    // Prefix 0 has its own answer because shifting a 32-bit value by 32 is undefined. Prefix 24
    // shifts by 8 and gives 0xFFFFFF00.
    return prefix <= 0 ? 0u : quint32(0xFFFFFFFFu << (32 - prefix));
}

bool isAsciiDigits(const QString &s)
{
    // all_of is true for an empty string, hence the separate test. Comparing with '0' to '9' also
    // keeps out signs, blanks and the digits of other scripts.
    return !s.isEmpty() &&
           std::all_of(s.cbegin(), s.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}
} // namespace

std::optional<quint32> parseIpv4(const QString &text)
{
    const QStringList parts = text.split(u'.');
    if (parts.size() != 4) return std::nullopt;
    quint32 v = 0;
    for (const QString &p : parts) {
        if (!isAsciiDigits(p) || p.size() > 3 || (p.size() > 1 && p.startsWith(u'0')))
            return std::nullopt;
        const int n = p.toInt();
        if (n > 255) return std::nullopt;
        v = (v << 8) | quint32(n);
    }
    return v;
}

QString ipv4Text(quint32 a)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(a >> 24)
        .arg((a >> 16) & 0xFF)
        .arg((a >> 8) & 0xFF)
        .arg(a & 0xFF);
}

QList<quint32> SearchRange::hosts() const
{
    // A /24 has 256 addresses, a /22 has 1024. The prefix must be at least 1, as 0 would shift by
    // 32; parseSearchAddress gives 22 to 32.
    const quint32 size = prefix >= 32 ? 1u : (1u << (32 - prefix));
    QList<quint32> out;
    if (prefix >= 31) {
        for (quint32 i = 0; i < size; ++i)
            out.append(network + i);
        return out;
    }
    out.reserve(int(size) - 2);
    // Starts at 1 and stops before size - 1: a /24 gives .1 to .254, a /30 two addresses.
    for (quint32 i = 1; i + 1 < size; ++i)
        out.append(network + i);
    return out;
}

QString SearchRange::text() const
{
    return prefix >= 32 ? ipv4Text(network) : ipv4Text(network) + u'/' + QString::number(prefix);
}

SearchAddressInput parseSearchAddress(const QString &input)
{
    const QString s = input.trimmed();
    if (s.isEmpty()) return {std::nullopt, SearchAddressError::Empty};
    if (s.contains(u':')) return {std::nullopt, SearchAddressError::Ipv6};

    const qsizetype slash = s.indexOf(u'/');
    const QString addressPart = slash < 0 ? s : s.left(slash);
    int prefix = 32;
    if (slash >= 0) {
        const QString p = s.mid(slash + 1);
        // The length test comes before toInt, so a long digit string is refused without a
        // conversion. A slash with nothing after it fails too.
        if (!isAsciiDigits(p) || p.size() > 2 || p.toInt() > 32)
            return {std::nullopt, SearchAddressError::NotAnAddress};
        prefix = p.toInt();
    }
    const std::optional<quint32> address = parseIpv4(addressPart);
    if (!address) return {std::nullopt, SearchAddressError::NotAnAddress};
    // Checked after the address, so bad text with a wide prefix is reported as NotAnAddress.
    if (prefix < kWidestSearchPrefix) return {std::nullopt, SearchAddressError::RangeTooWide};

    const quint32 network = *address & maskOf(prefix);
    // With a prefix of 22 or more, every address of the range shares this first octet, so testing
    // the network covers them all.
    const quint32 first = network >> 24;
    // 0.x.x.x is "this network", 224 and up multicast and reserved, including 255.255.255.255.
    if (first == 0 || first >= 224) return {std::nullopt, SearchAddressError::NotUnicast};
    return {SearchRange{network, prefix}, SearchAddressError::None};
}

QString searchAddressErrorKey(SearchAddressError error)
{
    switch (error) {
    case SearchAddressError::None:
        return {};
    case SearchAddressError::Empty:
        return QStringLiteral("lang_search_address_empty");
    case SearchAddressError::NotAnAddress:
        return QStringLiteral("lang_search_address_bad");
    case SearchAddressError::Ipv6:
        return QStringLiteral("lang_search_address_ipv6");
    case SearchAddressError::RangeTooWide:
        return QStringLiteral("lang_search_address_wide");
    case SearchAddressError::NotUnicast:
        return QStringLiteral("lang_search_address_unicast");
    }
    return {};
}

QString searchAddressErrorText(SearchAddressError error)
{
    switch (error) {
    case SearchAddressError::None:
        return {};
    case SearchAddressError::Empty:
        return QStringLiteral("no address given");
    case SearchAddressError::NotAnAddress:
        return QStringLiteral("not an IPv4 address or range (192.168.5.20 or 192.168.5.0/24)");
    case SearchAddressError::Ipv6:
        return QStringLiteral("IPv6 is not supported: give an IPv4 address");
    case SearchAddressError::RangeTooWide:
        return QStringLiteral("range too wide: at most /22 (1024 addresses)");
    case SearchAddressError::NotUnicast:
        return QStringLiteral("not a device address (0.x.x.x, multicast or broadcast)");
    }
    return {};
}

QString moduleSearchBroadcast(quint32 address, int prefixLength, std::optional<quint32> broadcast)
{
    // A /24 gets .255 even when the system reports something else. On other subnets a reported
    // broadcast of 0 counts as none.
    if (prefixLength == 24) return ipv4Text((address & 0xFFFFFF00u) | 0xFFu);
    if (broadcast && *broadcast != 0) return ipv4Text(*broadcast);
    return ipv4Text(address | ~maskOf(prefixLength));
}

QList<SearchTarget> rangeTargets(const SearchRange &range, int port)
{
    QList<SearchTarget> out;
    const QList<quint32> hosts = range.hosts();
    out.reserve(hosts.size());
    for (const quint32 h : hosts)
        out.append(SearchTarget{ipv4Text(h), port, 0, {}, {}});
    return out;
}

QString describeTargets(const QList<SearchTarget> &targets)
{
    if (targets.isEmpty()) return {};
    // One target with an adapter name is enough to rule out the short form, which would not show
    // the adapter.
    const bool viaAdapters =
        std::any_of(targets.cbegin(), targets.cend(),
                    [](const SearchTarget &t) { return !t.adapterName.isEmpty(); });
    // Consecutive addresses on one port, as a range gives them: first–last.
    const auto consecutive = [&targets] {
        for (qsizetype i = 1; i < targets.size(); ++i) {
            const std::optional<quint32> a = parseIpv4(targets[i - 1].host);
            const std::optional<quint32> b = parseIpv4(targets[i].host);
            // A host that is not dotted IPv4, a gap, a repeat or a different port leads to the
            // full list.
            if (!a || !b || *b != *a + 1 || targets[i].port != targets[0].port) return false;
        }
        return true;
    };
    if (!viaAdapters && targets.size() > 1 && consecutive()) {
        return targets.first().host + QStringLiteral("–") + targets.last().host + u':' +
               QString::number(targets.last().port) + QStringLiteral(" (") +
               QString::number(targets.size()) + u')';
    }
    QStringList parts;
    for (const SearchTarget &t : targets) {
        const QString to = t.host + u':' + QString::number(t.port);
        parts << (t.adapterName.isEmpty()
                      ? to
                      : t.adapterName + u' ' + t.adapterAddress + QStringLiteral(" → ") + to);
    }
    return parts.join(QStringLiteral(", "));
}

} // namespace discovery
