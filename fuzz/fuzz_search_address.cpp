// Fuzz target: a typed "Search address…" entry (window dialog, quessa-cli --to) as the range it
// stands for and the addresses a search would send to.
#include "FuzzCheck.h"
#include "discovery/SearchTargets.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

using namespace discovery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString input = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const SearchAddressInput parsed = parseSearchAddress(input);
    // Either a range or a reason, never both.
    FUZZ_CHECK(parsed.range.has_value() == (parsed.error == SearchAddressError::None));
    if (!parsed.range) {
        FUZZ_CHECK(!searchAddressErrorKey(parsed.error).isEmpty());
        return 0;
    }
    const SearchRange &r = *parsed.range;
    FUZZ_CHECK(r.prefix >= kWidestSearchPrefix && r.prefix <= 32);
    // Its text reads back as the same range.
    const SearchAddressInput again = parseSearchAddress(r.text());
    FUZZ_CHECK(again.range && *again.range == r);

    // At most 1024 unicast addresses, ascending, all inside the range, none of them 0.x,
    // multicast or broadcast.
    const QList<SearchTarget> targets = rangeTargets(r, 1901);
    FUZZ_CHECK(!targets.isEmpty() && targets.size() <= (1 << (32 - kWidestSearchPrefix)));
    const quint32 mask = r.prefix == 0 ? 0u : quint32(0xFFFFFFFFu << (32 - r.prefix));
    quint32 previous = 0;
    for (const SearchTarget &t : targets) {
        const std::optional<quint32> a = parseIpv4(t.host);
        FUZZ_CHECK(a.has_value());
        FUZZ_CHECK((*a & mask) == r.network);
        FUZZ_CHECK((*a >> 24) != 0 && (*a >> 24) < 224);
        FUZZ_CHECK(&t == &targets.first() || *a > previous);
        previous = *a;
        FUZZ_CHECK(t.port == 1901 && t.interfaceIndex == 0);
    }
    return 0;
}
