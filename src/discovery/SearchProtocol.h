// The relay-controller search on the wire, as pure functions: the request bytes, the reply
// decoder and the device list's row text.
#pragma once

#include "link/RelayProtocol.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace discovery
{

// Where the search goes on a real network.
inline constexpr char kSearchBroadcastHost[] = "255.255.255.255";
inline constexpr int kSearchPort = 1901;

// SearchRequest: FF 01 01 02.
inline constexpr unsigned char kSearchRequest[] = {0xFF, 0x01, 0x01, 0x02};
// Every SearchReply starts with FF 24 01 00; nothing else of it is checked.
inline constexpr unsigned char kSearchReplyHeader[] = {0xFF, 0x24, 0x01, 0x00};
inline constexpr int kHeaderLength = 4;
inline constexpr int kMacFirstByte = 8; // the board's MAC, bytes 8 to 13
inline constexpr int kMacLength = 6;
inline constexpr int kVersionLowByte = 15;
inline constexpr int kVersionHighByte = 16;
inline constexpr int kNameFirstByte = 19;
inline constexpr int kNameLength = 16; // bytes 19 to 34

// What a discovery record starts with: the board's TCP port and the relay count assumed until
// the board reports its own.
inline constexpr qint16 kDevicePort = 23;
inline constexpr qint16 kDefaultRelayCount = boardlink::kRelayCount;

// The text the log shows after the send line's own text.
inline constexpr char kSearchRequestLogText[] = " FF010102";

QByteArray SearchRequest();

struct SearchReply {
    QString name;                   // may be empty
    std::optional<QString> version; // decimal, absent when the datagram lacks byte 15 or 16
    // "02:00:00:0a:0b:0c", empty when the datagram lacks one of bytes 8 to 13 or they are all
    // zero or all FF (no device's address). The device list does not show it; the bridge names
    // a device by it, as it stays when the address changes.
    QString mac;
    friend bool operator==(const SearchReply &, const SearchReply &) = default;
};

// Decodes a datagram. Anything that does not start with the reply header (shorter ones too)
// gives nothing. Name bytes are single-byte character codes (Latin-1); zero bytes are padding
// wherever they stand, and bytes past the datagram's end are simply absent. Never reads
// beyond the datagram, whatever its length.
std::optional<SearchReply> parseSearchReply(const QByteArray &datagram);

// " " + address + "  :  " + name + "  :  " + version.
QString rowText(const QString &address, const QString &name, const QString &version);

} // namespace discovery
