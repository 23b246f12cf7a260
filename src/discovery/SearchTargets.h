// Where a search goes, as pure functions: the addresses a typed "Search address…" entry stands
// for, the broadcast address each adapter's subnet gets, the rule that lists a device heard on
// several adapters once, and the text that says what a search tried.
#pragma once

#include <QList>
#include <QString>

#include "platform/SearchDatagrams.h"

#include <optional>

namespace discovery
{

// A typed range may hold at most this many addresses: a /22.
inline constexpr int kWidestSearchPrefix = 22;
// A range search sends at most one datagram per this many milliseconds.
inline constexpr int kSearchPaceMs = platform::kDefaultPaceMs;

// Dotted IPv4 text: four decimal parts 0..255, nothing else. Leading zeros are refused (some
// systems read them as octal).
std::optional<quint32> parseIpv4(const QString &text);
QString ipv4Text(quint32 address);

enum class SearchAddressError {
    None,
    Empty,        // nothing typed
    NotAnAddress, // text, 300.1.1.1, a bad prefix
    Ipv6,         // the searches speak IPv4 only
    RangeTooWide, // a prefix shorter than /22
    NotUnicast,   // 0.x, multicast, the limited broadcast
};

// A typed address (prefix 32) or CIDR range. The address is the range's network address.
struct SearchRange {
    quint32 network = 0;
    int prefix = 32;

    // The unicast addresses of the range in ascending order: every address of a /31 or /32;
    // of a wider range all but its network and broadcast addresses.
    QList<quint32> hosts() const;
    // "192.168.5.20" or "192.168.5.0/24".
    QString text() const;
    friend bool operator==(const SearchRange &, const SearchRange &) = default;
};

struct SearchAddressInput {
    std::optional<SearchRange> range;
    SearchAddressError error = SearchAddressError::None;
};

// Reads "192.168.5.20" or "192.168.5.0/24" (blanks around it allowed; host bits in a range are
// dropped: 192.168.5.7/24 is 192.168.5.0/24).
SearchAddressInput parseSearchAddress(const QString &input);

// The language key of an error's message, and the message in English for the command line.
QString searchAddressErrorKey(SearchAddressError error);
QString searchAddressErrorText(SearchAddressError error);

// The Wi-Fi IO search's target on one adapter: a.b.c.255 on a /24, the adapter's own broadcast
// address on any other subnet (computed from address and prefix when the system gives none).
QString moduleSearchBroadcast(quint32 address, int prefixLength,
                              std::optional<quint32> broadcast = std::nullopt);

// One datagram of a search.
using SearchTarget = platform::DatagramTarget;

// One target per address of a range, all on one port.
QList<SearchTarget> rangeTargets(const SearchRange &range, int port);

// What a search sent, for the log line after a search that nothing answered:
// "eth0 10.0.0.5 → 255.255.255.255:1901, eth1 …", "192.168.5.1–192.168.5.254:1901 (254)".
QString describeTargets(const QList<SearchTarget> &targets);

// A board or module heard through two adapters is listed once per search.
using ReplyFilter = platform::ReplyFilter;

} // namespace discovery
