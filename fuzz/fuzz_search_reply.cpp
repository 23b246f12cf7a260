// Fuzz target: one datagram received on the relay boards' search port, decoded as a search
// reply and turned into its device-list row.
#include "FuzzCheck.h"
#include "discovery/SearchProtocol.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

using namespace discovery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray datagram(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<SearchReply> reply = parseSearchReply(datagram);
    const qsizetype n = datagram.size();
    const auto at = [&datagram](qsizetype i) { return quint8(datagram[i]); };

    const bool header =
        n >= kHeaderLength && at(0) == 0xFF && at(1) == 0x24 && at(2) == 0x01 && at(3) == 0x00;
    FUZZ_CHECK(reply.has_value() == header);
    if (!reply) return 0;

    // The name: the non-zero bytes of 19..34 that the datagram has, in order, one character each.
    QString name;
    for (qsizetype i = kNameFirstByte; i < kNameFirstByte + kNameLength && i < n; ++i) {
        if (at(i) != 0) name.append(QChar(at(i)));
    }
    FUZZ_CHECK(reply->name == name);
    FUZZ_CHECK(reply->name.size() <= kNameLength);

    // The MAC: six bytes in pairs of lower-case hex digits, only when the datagram has them.
    FUZZ_CHECK(reply->mac.isEmpty() ||
               (n >= kMacFirstByte + kMacLength && reply->mac.size() == 3 * kMacLength - 1 &&
                reply->mac == reply->mac.toLower()));

    FUZZ_CHECK(reply->version.has_value() == (n > kVersionHighByte));
    if (reply->version) {
        bool ok = false;
        const uint v = reply->version->toUInt(&ok);
        FUZZ_CHECK(ok && v == uint(at(kVersionHighByte)) * 256 + at(kVersionLowByte));
        FUZZ_CHECK(*reply->version == QString::number(v)); // no sign, no leading zeros
    }

    // The row keeps its three parts apart with "  :  ", whatever the name holds.
    const QString address = QStringLiteral("192.0.2.17");
    const QString version = reply->version.value_or(QString());
    const QString row = rowText(address, reply->name, version);
    const QString sep = QStringLiteral("  :  ");
    FUZZ_CHECK(row == u' ' + address + sep + reply->name + sep + version);
    FUZZ_CHECK(row.startsWith(u' ' + address + sep));
    FUZZ_CHECK(row.endsWith(sep + version));
    return 0;
}
