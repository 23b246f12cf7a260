// Parsing of the simulator program's per-device settings.
#include "SimOptions.h"

#include "RelayBoard.h"
#include "WifiIoModule.h"

#include <QStringList>

namespace sim
{

namespace
{

// Turns a settings text such as "name=Lab1,relays=8,normal" into setter calls on a device. split
// cuts the text into Option values, which are applied from left to right. For each one applyCommon
// tries the keys shared by both device kinds, and only a key it does not know reaches the board's
// or module's own list. The first bad setting stops the run with *error filled in, and nothing
// already applied is undone.
struct Option {
    QString key;
    QString value;
    bool hasValue = false;
};

QList<Option> split(const QString &text)
{
    QList<Option> options;
    // Only truly empty parts are skipped, so a trailing comma is harmless, but a part made of
    // blanks becomes an option with an empty key and is reported as unknown. An empty text gives
    // no options and leaves the device as it was.
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        // The first '=' divides key from value, so a value may contain further ones. It cannot
        // contain a comma.
        const qsizetype eq = part.indexOf(QLatin1Char('='));
        if (eq < 0)
            options.append({part.trimmed(), QString(), false});
        else
            options.append({part.left(eq).trimmed(), part.mid(eq + 1).trimmed(), true});
    }
    return options;
}

bool toNumber(const Option &o, int min, int max, int *out, QString *error)
{
    bool ok = false;
    // Base 0 follows C notation: "0x17" is 23 and "010" is 8.
    const int n = o.value.toInt(&ok, 0);
    // Both limits are allowed values. On failure *out is left untouched, and the limits keep the
    // callers' casts to quint16 from losing bits.
    if (!o.hasValue || !ok || n < min || n > max) {
        *error = QStringLiteral("%1 needs a number from %2 to %3").arg(o.key).arg(min).arg(max);
        return false;
    }
    *out = n;
    return true;
}

bool toAddress(const Option &o, QHostAddress *out, QString *error)
{
    QHostAddress a;
    // An IPv6 address parses successfully, so the protocol has to be tested as well. Host names
    // are not looked up.
    if (!o.hasValue || !a.setAddress(o.value) || a.protocol() != QAbstractSocket::IPv4Protocol) {
        *error = QStringLiteral("%1 needs an IPv4 address").arg(o.key);
        return false;
    }
    *out = a;
    return true;
}

// Keys every device has. Returns 1 when handled, 0 when the key is not a common one, -1 on error.
int applyCommon(Device &d, const Option &o, QString *error)
{
    int n = 0;
    QHostAddress a;
    if (o.key == QLatin1String("address")) {
        if (!toAddress(o, &a, error)) return -1;
        d.setAddress(a);
    } else if (o.key == QLatin1String("tcp-port") || o.key == QLatin1String("port")) {
        if (!toNumber(o, 0, 65535, &n, error)) return -1;
        d.setTcpPort(quint16(n));
    } else if (o.key == QLatin1String("discovery-port")) {
        if (!toNumber(o, 0, 65535, &n, error)) return -1;
        d.setDiscoveryPort(quint16(n));
    } else if (o.key == QLatin1String("listen")) {
        if (!toAddress(o, &a, error)) return -1;
        d.setDiscoveryListenAddress(a);
    } else if (o.key == QLatin1String("no-discovery")) {
        // Flags look only at the key: "no-discovery=0" switches discovery off too.
        d.setDiscoveryEnabled(false);
    } else if (o.key == QLatin1String("refuse")) {
        // refuse, close and silent set the same mode, so the last one in the text wins.
        d.setConnectMode(ConnectMode::Refuse);
    } else if (o.key == QLatin1String("close")) {
        d.setConnectMode(ConnectMode::AcceptThenClose);
    } else if (o.key == QLatin1String("silent")) {
        d.setConnectMode(ConnectMode::Silent);
    } else if (o.key == QLatin1String("delay")) {
        if (!toNumber(o, 0, 600000, &n, error)) return -1;
        d.setReplyDelay(n);
    } else if (o.key == QLatin1String("split")) {
        // The gap is optional: "split" alone turns splitting on and leaves the gap as the device
        // has it.
        d.setSplitReplies(true);
        if (o.hasValue) {
            if (!toNumber(o, 0, 600000, &n, error)) return -1;
            d.setSplitGap(n);
        }
    } else if (o.key == QLatin1String("coalesce")) {
        d.setCoalesceReplies(true);
    } else if (o.key == QLatin1String("close-after")) {
        if (!toNumber(o, 0, 1000000, &n, error)) return -1;
        d.setCloseAfterCommands(n);
    } else if (o.key == QLatin1String("reply")) {
        // Every command is answered with these hex bytes ("reply=" alone: never answer).
        d.overrideAllReplies(QByteArray::fromHex(o.value.toLatin1()));
    } else if (o.key == QLatin1String("discovery-replies")) {
        if (!toNumber(o, 0, 100, &n, error)) return -1;
        d.setDiscoveryReplyCount(n);
    } else if (o.key == QLatin1String("discovery-length")) {
        if (!toNumber(o, 0, 65507, &n, error)) return -1;
        d.setDiscoveryReplyLength(n);
    } else if (o.key == QLatin1String("discovery-reply")) {
        // fromHex skips characters that are not hex digits, so the bytes may be spaced, as in "FF
        // 24".
        d.setDiscoveryReplyOverride(QByteArray::fromHex(o.value.toLatin1()));
    } else {
        // *error stays unset here, because the caller still has its own keys to try.
        return 0;
    }
    return 1;
}

bool unknown(const Option &o, QString *error)
{
    *error = QStringLiteral("unknown setting \"%1\"").arg(o.key);
    return false;
}

} // namespace

bool applyBoardOptions(RelayBoard &board, const QString &text, QString *error)
{
    for (const Option &o : split(text)) {
        const int common = applyCommon(board, o, error);
        if (common < 0) return false;
        if (common > 0) continue;
        int n = 0;
        if (o.key == QLatin1String("name")) {
            // The board keeps at most 16 bytes of the name, the size of its field in the search
            // reply.
            board.setName(o.value.toLatin1());
        } else if (o.key == QLatin1String("relays")) {
            if (!toNumber(o, 0, 255, &n, error)) return false;
            // Up to 255 may be reported, although no more than twelve relays can switch.
            board.setRelayCount(n);
        } else if (o.key == QLatin1String("version")) {
            if (!toNumber(o, 0, 65535, &n, error)) return false;
            board.setVersion(quint16(n));
        } else if (o.key == QLatin1String("on")) {
            // Relays on at start, separated by ':' (on=1:3:12).
            for (const QString &r : o.value.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
                bool ok = false;
                // Plain decimal, unlike toNumber: "010" is relay 10 here.
                const int relay = r.toInt(&ok);
                // The parameter named board does not get in the way: before "::" only namespaces,
                // types and templates are looked up, so this is the namespace's constant. The
                // limit is that constant and not the relay count, so "on" and "relays" may come in
                // either order.
                if (!ok || relay < 1 || relay > board::MaxRelays) {
                    *error = QStringLiteral("on needs relay numbers 1 to 12 separated by ':'");
                    return false;
                }
                // Relays are set as they are read: 1:3:12 gives the bits 0x0805, and a bad number
                // later in the list leaves the earlier ones on.
                board.setRelay(relay, true);
            }
        } else if (o.key == QLatin1String("normal")) {
            board.setNormal(true);
        } else if (o.key == QLatin1String("bypass")) {
            board.setBypass(true);
        } else if (o.key == QLatin1String("voltage")) {
            if (!toNumber(o, 0, 65535, &n, error)) return false;
            board.setVoltage(quint16(n));
        } else if (o.key == QLatin1String("voltage-every")) {
            if (!toNumber(o, 0, 3600000, &n, error)) return false;
            // 0 stops the reports. The order relative to "voltage" does not matter, as the timer
            // reads the voltage when it fires.
            board.setVoltageReportInterval(n);
        } else {
            return unknown(o, error);
        }
    }
    return true;
}

bool applyModuleOptions(WifiIoModule &module, const QString &text, QString *error)
{
    for (const Option &o : split(text)) {
        const int common = applyCommon(module, o, error);
        if (common < 0) return false;
        if (common > 0) continue;
        if (o.key == QLatin1String("name")) {
            module.setName(o.value.toLatin1());
        } else if (o.key == QLatin1String("mac")) {
            // Taken as text, not decoded from hex, since the module's search reply carries its MAC
            // as characters.
            module.setMac(o.value.toLatin1());
        } else if (o.key == QLatin1String("input1")) {
            module.setInput(1, true);
        } else if (o.key == QLatin1String("input2")) {
            module.setInput(2, true);
        } else {
            return unknown(o, error);
        }
    }
    return true;
}

QString deviceOptionsHelp()
{
    // Written by hand: a key added to or removed from the functions above has to be changed here
    // too. main puts this text into the --help description.
    return QStringLiteral(
        "Device settings, comma-separated key=value or flag:\n"
        "  both:   address=ADDR  tcp-port=N (or port=N)  discovery-port=N  listen=ADDR\n"
        "          no-discovery\n"
        "  faults: refuse  close  silent  delay=MS  split[=GAP_MS]  coalesce  close-after=N\n"
        "          reply=HEX (answer every command with these bytes; empty: never answer)\n"
        "          discovery-replies=N  discovery-length=N  discovery-reply=HEX\n"
        "  board:  name=TEXT  relays=N  version=N  on=1:3:..  normal  bypass\n"
        "          voltage=V  voltage-every=MS\n"
        "  module: name=TEXT  mac=TEXT  input1  input2 (inputs on)\n");
}

} // namespace sim
