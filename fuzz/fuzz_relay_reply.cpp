// Fuzz target: one received block from a relay board, read as a reply, turned into its effect
// on a panel and echoed in hexadecimal.
#include "FuzzCheck.h"
#include "link/RelayProtocol.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>

using namespace boardlink;

namespace
{

int hexDigit(QChar c)
{
    if (c >= u'0' && c <= u'9') return c.unicode() - '0';
    if (c >= u'A' && c <= u'F') return c.unicode() - 'A' + 10;
    return -1; // lower case is no digit of the echo either
}

// The echo is " 0xHH" per byte: it must give back exactly the block.
void checkEcho(const QByteArray &block)
{
    const QString echo = echoText(block);
    FUZZ_CHECK(echo.size() == block.size() * 5);
    for (qsizetype i = 0; i < block.size(); ++i) {
        const QString part = echo.mid(i * 5, 5);
        FUZZ_CHECK(part.startsWith(QStringLiteral(" 0x")));
        const int hi = hexDigit(part[3]);
        const int lo = hexDigit(part[4]);
        FUZZ_CHECK(hi >= 0 && lo >= 0);
        FUZZ_CHECK(hi * 16 + lo == quint8(block[i]));
    }
    // The panel's line shows the end of that echo, at most kEchoMaxBytes bytes of it.
    const QString line = echoLine(block);
    FUZZ_CHECK(line.size() == std::min(block.size(), kEchoMaxBytes) * 5);
    FUZZ_CHECK(echo.endsWith(line));
}

void checkEffect(const Reply &r)
{
    const ReplyEffect e = effectOf(r);
    std::set<int> seen;
    for (const auto &[relay, on] : e.relays) {
        (void)on;
        FUZZ_CHECK(relay >= kFirstRelay && relay <= kRelayCount);
        FUZZ_CHECK(seen.insert(relay).second); // each relay set at most once per reply
    }
    if (std::holds_alternative<std::monostate>(r)) {
        FUZZ_CHECK(e.relays.isEmpty() && !e.normal && !e.bypass && !e.volts && !e.relayCount);
    }
    if (const auto *s = std::get_if<StatusReply>(&r)) {
        FUZZ_CHECK(e.relays.size() == (s->high ? 12 : 8));
        for (const auto &[relay, on] : e.relays) {
            const bool bit =
                relay <= 8 ? (s->low >> (relay - 1)) & 1 : (*s->high >> (relay - 9)) & 1;
            FUZZ_CHECK(on == bit);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray block(reinterpret_cast<const char *>(data), qsizetype(size));
    const Reply r = decodeReply(block);
    const qsizetype n = block.size();
    const auto at = [&block](qsizetype i) { return quint8(block[i]); };

    // Only byte 0 picks the reply; the fields are the bytes right after it.
    if (n == 0) {
        FUZZ_CHECK(std::holds_alternative<std::monostate>(r));
    } else if (const auto *relay = std::get_if<RelayReply>(&r)) {
        FUZZ_CHECK(at(0) == reply::Switch && n >= 3);
        FUZZ_CHECK(relay->relay == at(1) && relay->relay >= 1 && relay->relay <= 12);
        FUZZ_CHECK(relay->on == (at(2) == 0x01));
    } else if (const auto *all = std::get_if<AllRelaysReply>(&r)) {
        FUZZ_CHECK(n >= 2);
        FUZZ_CHECK(all->on ? at(0) == reply::AllOn && at(1) == 0x01
                           : at(0) == reply::AllOff && at(1) == 0x00);
    } else if (const auto *status = std::get_if<StatusReply>(&r)) {
        FUZZ_CHECK(at(0) == reply::Status && n >= 2 && status->low == at(1));
        FUZZ_CHECK(status->high.has_value() == (n >= 3));
        if (status->high) FUZZ_CHECK(*status->high == at(2));
    } else if (const auto *bypass = std::get_if<BypassReply>(&r)) {
        FUZZ_CHECK(at(0) == (bypass->on ? reply::BypassOn : reply::BypassOff));
    } else if (const auto *voltage = std::get_if<VoltageReply>(&r)) {
        FUZZ_CHECK(at(0) == reply::Voltage && n == 3 && voltage->volts == at(1) * 256 + at(2));
        FUZZ_CHECK(voltageCaption(voltage->volts) ==
                   QStringLiteral("Voltage: %1 V").arg(unsigned(voltage->volts)));
    } else if (const auto *count = std::get_if<CountReply>(&r)) {
        FUZZ_CHECK(at(0) == reply::Count && n >= 2 && count->count == at(1));
    } else {
        // Nothing to show: the code is unknown, or its fields are wrong or missing.
        const quint8 c = at(0);
        FUZZ_CHECK(c != reply::BypassOff && c != reply::BypassOn);
        if (c == reply::Switch && n >= 3) FUZZ_CHECK(at(1) < 1 || at(1) > 12);
        if (c == reply::AllOff && n >= 2) FUZZ_CHECK(at(1) != 0x00);
        if (c == reply::AllOn && n >= 2) FUZZ_CHECK(at(1) != 0x01);
        if (c == reply::Status) FUZZ_CHECK(n < 2);
        if (c == reply::Voltage) FUZZ_CHECK(n != 3);
        if (c == reply::Count) FUZZ_CHECK(n < 2);
    }

    checkEffect(r);
    checkEcho(block);
    if (n > 0) FUZZ_CHECK(ByteToHex(at(0), 2) == echoText(block).mid(3, 2));
    return 0;
}
