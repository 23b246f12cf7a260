// The relay-controller search request, reply decoder and row text.
#include "SearchProtocol.h"

namespace discovery
{

QByteArray SearchRequest()
{
    // The length is passed explicitly because the array has no terminating zero.
    return QByteArray(reinterpret_cast<const char *>(kSearchRequest), sizeof kSearchRequest);
}

std::optional<SearchReply> parseSearchReply(const QByteArray &datagram)
{
    const QByteArray header(reinterpret_cast<const char *>(kSearchReplyHeader),
                            sizeof kSearchReplyHeader);
    if (!datagram.startsWith(header)) return std::nullopt;

    // The cast keeps bytes from 0x80 up positive where char is signed; the version sum and the
    // name's characters depend on that.
    const auto byteAt = [&datagram](int i) { return quint8(datagram.at(i)); };
    SearchReply reply;
    // The end is byte 35 or the datagram's size, whichever is smaller: 25 bytes give a name from
    // bytes 19 to 24, and 19 or fewer skip the loop and leave it empty.
    const int nameEnd = std::min<qsizetype>(kNameFirstByte + kNameLength, datagram.size());
    for (int i = kNameFirstByte; i < nameEnd; ++i) {
        if (const quint8 b = byteAt(i))
            reply.name.append(QChar(b)); // the character whose code is the byte
    }
    if (datagram.size() >= kMacFirstByte + kMacLength) {
        const QByteArray mac = datagram.mid(kMacFirstByte, kMacLength);
        if (mac != QByteArray(kMacLength, '\0') && mac != QByteArray(kMacLength, char(0xFF)))
            reply.mac = QString::fromLatin1(mac.toHex(':'));
    }
    // A size above 16 means byte 15 is there too, so one test covers both reads. The low byte
    // comes first on the wire: 02 then 01 gives 1 * 256 + 2 = "258".
    if (datagram.size() > kVersionHighByte)
        reply.version = QString::number(byteAt(kVersionHighByte) * 256 + byteAt(kVersionLowByte));
    return reply;
}

QString rowText(const QString &address, const QString &name, const QString &version)
{
    static const QString sep = QStringLiteral("  :  ");
    return u' ' + address + sep + name + sep + version;
}

} // namespace discovery
