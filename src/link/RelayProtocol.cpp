// Relay board frames: builders, the reply reader and the echo text.
#include "RelayProtocol.h"

#include <algorithm>

namespace boardlink
{
namespace
{
QByteArray oneByte(quint8 code)
{
    return QByteArray(1, char(code));
}
// The cast matters where char is signed: 0x8A would otherwise read as -118 and match no reply
// code. The index must lie inside the block, so callers check the length first.
quint8 byteAt(const QByteArray &b, int i)
{
    return quint8(b.at(i));
}
} // namespace

// The relay number is not checked here, and the cast keeps only its low byte; the caller must pass
// 1 to 12. Relay 5 gives 03 05.
QByteArray switchFrame(int relay)
{
    QByteArray f;
    f.append(char(cmd::Switch)).append(char(quint8(relay)));
    return f;
}

QByteArray normalOffFrame()
{
    return oneByte(cmd::NormalOff);
}
QByteArray normalOnFrame()
{
    return oneByte(cmd::NormalOn);
}
QByteArray bypassFrame()
{
    return oneByte(cmd::Bypass);
}
QByteArray countQueryFrame()
{
    return oneByte(cmd::CountQuery);
}
QByteArray statusQueryFrame()
{
    return oneByte(cmd::StatusQuery);
}

Reply decodeReply(const QByteArray &block)
{
    // An empty block has no code byte to read, so it leaves before byteAt. Each case below
    // likewise checks the length before it reads a field.
    if (block.isEmpty()) return {};
    const int n = int(block.size());
    switch (byteAt(block, 0)) {
    case reply::Switch: {
        // Without its state byte the reply says nothing about the relay.
        if (n < reply::SwitchLength) return {};
        const int relay = byteAt(block, 1);
        // This check protects the display code, which uses relay - 1 as an array index: relay 0
        // would give -1 and relay 13 would give 12, both outside the twelve images.
        if (relay < kFirstRelay || relay > kRelayCount) return {};
        return RelayReply{relay, byteAt(block, 2) == reply::RelayOnState};
    }
    case reply::AllOff:
        if (n < reply::AllLength || byteAt(block, 1) != reply::AllOffField) return {};
        return AllRelaysReply{false};
    case reply::AllOn:
        if (n < reply::AllLength || byteAt(block, 1) != reply::AllOnField) return {};
        return AllRelaysReply{true};
    case reply::Status: {
        if (n < reply::StatusShortLength) return {};
        // The second bitmap byte stays unset when the block ends early. 8A 05 therefore leaves
        // relays 9 to 12 as they are shown, while 8A 05 00 turns them off.
        StatusReply s{byteAt(block, 1), std::nullopt};
        if (n >= reply::StatusLength) s.high = byteAt(block, 2);
        return s;
    }
    case reply::BypassOff:
        return BypassReply{false};
    case reply::BypassOn:
        return BypassReply{true};
    case reply::Voltage:
        // A voltage must be the whole block: with anything around it, it is not read at all.
        if (n != reply::VoltageLength) return {};
        // 00 DC gives 0 * 256 + 220 = 220. The largest result, FF FF, is 65535 and still fits 16
        // bits.
        return VoltageReply{quint16(byteAt(block, 1) * 256 + byteAt(block, 2))};
    case reply::Count:
        if (n < reply::CountLength) return {};
        return CountReply{byteAt(block, 1)};
    default:
        return {};
    }
}

// Only the fields the reply speaks about are filled; an unset optional tells the panel to leave
// that item alone. A monostate matches no branch and gives an empty effect.
ReplyEffect effectOf(const Reply &r)
{
    ReplyEffect e;
    e.relays.reserve(kRelayCount); // one allocation, not one per relay
    if (const auto *relay = std::get_if<RelayReply>(&r)) {
        e.relays.append({relay->relay, relay->on});
    } else if (const auto *all = std::get_if<AllRelaysReply>(&r)) {
        for (int n = kFirstRelay; n <= kRelayCount; ++n)
            e.relays.append({n, all->on});
        e.normal = all->on;
    } else if (const auto *status = std::get_if<StatusReply>(&r)) {
        // Relays 9 to 12 first (bits 0..3 of the second bitmap byte), then 1 to 8.
        if (status->high) {
            // Only the low four bits count, as the panel ends at relay 12. A high byte of 0x02
            // turns relay 10 on and 9, 11 and 12 off.
            for (int bit = 0; bit < 4; ++bit)
                e.relays.append({9 + bit, bool((*status->high >> bit) & 1)});
        }
        // Bit 0 is relay 1. A low byte of 0x05 has bits 0 and 2 set, so relays 1 and 3 are on and
        // the other six off.
        for (int bit = 0; bit < 8; ++bit)
            e.relays.append({1 + bit, bool((status->low >> bit) & 1)});
    } else if (const auto *bypass = std::get_if<BypassReply>(&r)) {
        e.bypass = bypass->on;
    } else if (const auto *voltage = std::get_if<VoltageReply>(&r)) {
        e.volts = voltage->volts;
    } else if (const auto *count = std::get_if<CountReply>(&r)) {
        e.relayCount = count->count;
    }
    return e;
}

QString ByteToHex(int value, int width)
{
    QString s = QString::number(value, 16).toUpper();
    // Padding only lengthens: 10 at width 2 gives "0A", while 255 at width 1 stays "FF".
    while (s.size() < width)
        s.prepend(u'0');
    return s;
}

QString echoText(QByteArrayView block)
{
    // " 0xHH" per byte, written into one allocation: the echo runs for every block received.
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    // The text starts uninitialized, so the loop must write exactly kEchoCharsPerByte characters
    // for each byte; a change to the format has to change that constant too. Two bytes take ten
    // characters.
    QString s(block.size() * kEchoCharsPerByte, Qt::Uninitialized);
    QChar *out = s.data();
    for (char c : block) {
        // Unsigned, so that the shift gives an index from 0 to 15: 0x8A splits into 8 and 10,
        // written as "8A". A negative char would index before the digits.
        const auto b = quint8(c);
        *out++ = u' ';
        *out++ = u'0';
        *out++ = u'x';
        *out++ = kDigits[b >> 4];
        *out++ = kDigits[b & 15];
    }
    return s;
}

QString echoLine(const QByteArray &block)
{
    // last() must not be asked for more bytes than the block has, hence the minimum. A block of
    // 3000 bytes shows its final 1024, as 5120 characters.
    return echoText(QByteArrayView(block).last(std::min(block.size(), kEchoMaxBytes)));
}

QString voltageCaption(quint16 volts)
{
    return QStringLiteral("Voltage: ") + QString::number(volts) + QStringLiteral(" V");
}

} // namespace boardlink
