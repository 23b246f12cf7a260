// Fuzz target: a Wi-Fi IO discovery datagram as the device-list row it becomes, the address
// read back from that row, and the search target made from an address text.
#include "FuzzCheck.h"
#include "WifiIoProtocol.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>

using namespace wifiio;

namespace
{

bool isDottedQuad(const QString &s)
{
    const QStringList parts = s.split(u'.');
    if (parts.size() != 4) return false;
    for (const QString &p : parts) {
        if (p.isEmpty() || p.size() > 3) return false;
        for (QChar c : p) {
            if (c < u'0' || c > u'9') return false;
        }
        if (p.toInt() > 255) return false;
    }
    return true;
}

void checkTarget(const QString &ip)
{
    const QString target = discoveryTarget(ip);
    FUZZ_CHECK(target.isEmpty() != isDottedQuad(ip));
    if (target.isEmpty()) return;
    // Same network part, last part 255, and a target is its own target.
    FUZZ_CHECK(target.endsWith(QStringLiteral(".255")));
    FUZZ_CHECK(target.left(target.size() - 3) == ip.left(ip.lastIndexOf(u'.') + 1));
    FUZZ_CHECK(discoveryTarget(target) == target);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray datagram(reinterpret_cast<const char *>(data), qsizetype(size));
    // The window lists a datagram as text in the local 8-bit encoding.
    const QString row = QString::fromLocal8Bit(datagram);

    // Field 0 of "ip,mac,name": everything before the first comma, or the whole row.
    const QString ip = ipFromRow(row);
    FUZZ_CHECK(!ip.contains(u','));
    FUZZ_CHECK(row.startsWith(ip));
    FUZZ_CHECK(ip.size() == row.size() || row[ip.size()] == u',');

    checkTarget(row);
    checkTarget(ip);
    // The address text the socket gives: Latin-1 of the same bytes.
    checkTarget(QString::fromLatin1(datagram));
    return 0;
}
