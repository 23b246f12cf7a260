// Reading bridge.conf: sections, keys, values and their checks.
#include "BridgeConfig.h"

#include "discovery/SearchTargets.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QSysInfo>

#include <algorithm>
#include <functional>
#include <limits>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

namespace bridge
{
namespace
{

// Turns the text of a configuration file into a Config, or into the first error found with its
// line number. A section header picks a table of handlers by key name; each key line then goes to
// its handler, which checks the value and writes it into the settings the table was bound to.
// Rules, scenes, interlocks and fixed devices are filled in beside the Config and appended when
// their section ends, and checks that span sections wait for the end of the text. loadConfig adds
// what needs the file system: reading the file, the password and the paths. The remaining
// functions expand search ranges, compare two configurations and word errors.
constexpr int kMaxRelayNames = 12;
constexpr int kMaxOutputNames = 5;
constexpr int kMaxInputNames = 2;
constexpr quint16 kTlsPort = 8883;
constexpr mode_t kOpenToOthers = S_IRWXG | S_IRWXO; // what a password file must not allow

// A value check: returns an empty text when the value was taken, else what is wrong.
using KeyHandler = std::function<QString(const QString &value, int line)>;

// Parses into 64 bits before the range check, so 4294967297 is refused instead of wrapping to 1 in
// an int. Both bounds are allowed values. On failure *out keeps what it held, and callers that
// need another wording drop this text and use only whether it is empty.
QString readInt(const QString &value, int min, int max, int *out)
{
    bool ok = false;
    const qlonglong n = value.toLongLong(&ok);
    if (!ok || n < min || n > max)
        return QStringLiteral("'%1' is not a whole number from %2 to %3")
            .arg(value)
            .arg(min)
            .arg(max);
    *out = int(n);
    return {};
}

// Port 0 is refused here, unlike in readListen, which takes it. The detour through an int lets
// readInt do the range check before the value is narrowed to 16 bits.
QString readPort(const QString &value, quint16 *out)
{
    int n = 0;
    QString error = readInt(value, 1, 65535, &n);
    if (error.isEmpty()) *out = quint16(n);
    return error;
}

// Case does not matter: "ON" and "Yes" both pass. An empty value matches neither group and is
// refused, so a key written with nothing after '=' does not silently mean off.
QString readBool(const QString &value, bool *out)
{
    const QString v = value.toLower();
    if (v == u"on" || v == u"yes" || v == u"true" || v == u"1")
        *out = true;
    else if (v == u"off" || v == u"no" || v == u"false" || v == u"0")
        *out = false;
    else
        return QStringLiteral("'%1' is not on or off").arg(value);
    return {};
}

// A dotted IPv4 address of four decimal parts, nothing else (no host names, no IPv6, no leading
// zeros, which QHostAddress would read as octal).
std::optional<QHostAddress> parseIpv4(const QString &text)
{
    const std::optional<quint32> address = discovery::parseIpv4(text);
    if (!address) return std::nullopt;
    return QHostAddress(*address);
}

QString readAddress(const QString &value, QHostAddress *out)
{
    const auto address = parseIpv4(value);
    if (!address) return QStringLiteral("'%1' is not an IPv4 address").arg(value);
    *out = *address;
    return {};
}

// search_to is read as the search windows read a typed address; beyond them the bridge also takes
// an address that is not a device's (0.x, multicast, 255.255.255.255 to keep the broadcast).
QString readRanges(const QString &value, QList<SearchRange> *out)
{
    QList<SearchRange> ranges;
    for (const QString &raw : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString item = raw.trimmed();
        if (item.isEmpty()) continue;
        const discovery::SearchAddressInput in = discovery::parseSearchAddress(item);
        if (in.range) {
            ranges.append({QHostAddress(in.range->network), in.range->prefix});
            continue;
        }
        if (in.error == discovery::SearchAddressError::RangeTooWide)
            return QStringLiteral("range '%1' is wider than /%2")
                .arg(item)
                .arg(kWidestSearchPrefix);
        // The order of these checks carries the code below: once range, RangeTooWide and the other
        // errors are gone, NotUnicast is what remains, and the address and prefix can be read
        // again from the text without a check of their own.
        if (in.error != discovery::SearchAddressError::NotUnicast)
            return QStringLiteral("'%1' is not an IPv4 address or range").arg(item);
        // Well formed and no wider than allowed, only not a device's address: taken as written.
        const qsizetype slash = item.indexOf(QLatin1Char('/'));
        const int prefix = slash < 0 ? 32 : item.mid(slash + 1).toInt();
        const quint32 mask = ~quint32(0) << (32 - prefix);
        const quint32 address = *discovery::parseIpv4(slash < 0 ? item : item.left(slash));
        ranges.append({QHostAddress(address & mask), prefix});
    }
    // Separates a value of nothing but commas, which is refused, from a blank one, which is taken
    // and leaves the list empty.
    if (ranges.isEmpty() && !value.trimmed().isEmpty())
        return QStringLiteral("no address in '%1'").arg(value);
    *out = ranges;
    return {};
}

// Whether an unquoted value holds what reads as a comment: '#' or ';' at its start or after a
// blank.
bool holdsComment(const QString &text)
{
    // The blank in front is what counts: "Hall#2" and "a;b" pass as plain text, while "Hall #2"
    // and "#2" match. The expression is static so that it is compiled once, not for each value.
    static const QRegularExpression comment(QStringLiteral("(^|\\s)[#;]"));
    return comment.match(text).hasMatch();
}

QString commentRefusal(const QString &written)
{
    return QStringLiteral("'%1' holds a comment; a comment takes a line of its own "
                          "(put the value in quotes if it is meant so)")
        .arg(written);
}

// A list of names as written after '=': comma-separated, each trimmed; a name in quotes keeps
// its blanks, commas and '#' (relay_names = "Pump", "Light #2"). A quote that does not close,
// or text between a closing quote and the next comma, is refused.
QString readNames(const QString &written, int max, QStringList *out)
{
    QStringList names;
    const qsizetype n = written.size();
    // Each round reads one name and leaves i on the comma after it or at the end; the loop's ++i
    // steps over that comma. For "Pump", "Light #2" (quotes included) the first round stops at
    // index 6 on the comma, the second skips the blank and takes the text between the next two
    // quotes.
    for (qsizetype i = 0;; ++i) { // i: after the comma
        while (i < n && written[i].isSpace())
            ++i;
        if (i < n && (written[i] == u'"' || written[i] == u'\'')) {
            // Looks for the same kind of quote that opened the name, so a name in double quotes
            // may hold an apostrophe. There is no escape: the next quote of that kind closes it.
            const qsizetype close = written.indexOf(written[i], i + 1);
            if (close < 0) return QStringLiteral("a quote in '%1' does not close").arg(written);
            names.append(written.mid(i + 1, close - i - 1));
            i = close + 1;
            while (i < n && written[i].isSpace())
                ++i;
            if (i < n && written[i] != u',')
                return QStringLiteral("'%1' has text after a closing quote; names are "
                                      "separated by commas")
                    .arg(written);
        } else {
            const qsizetype comma = written.indexOf(u',', i);
            const QString name = written.mid(i, (comma < 0 ? n : comma) - i).trimmed();
            if (holdsComment(name)) return commentRefusal(written);
            // Empty names are kept, since a name's position tells which relay, output or input it
            // belongs to. "Pump,,Fan" gives three names with the second empty, "Pump," gives two,
            // and an empty value gives one empty name.
            names.append(name);
            i = comma < 0 ? n : comma;
        }
        if (i >= n) break;
    }
    // Counts the empty names too, so a list with too many commas is refused even when few of its
    // names hold text.
    if (names.size() > max)
        return QStringLiteral("%1 names given, at most %2").arg(names.size()).arg(max);
    *out = names;
    return {};
}

// locked, confirm: relay numbers, comma-separated.
QString readRelayNumbers(const QString &value, QList<int> *out)
{
    QList<int> numbers;
    for (const QString &raw : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        int n = 0;
        // The most names a board may have is also its highest relay number, so raising
        // kMaxRelayNames widens the relay numbers accepted here and in readRelayValues as well.
        if (const QString error = readInt(raw.trimmed(), 1, kMaxRelayNames, &n); !error.isEmpty())
            return error;
        // A number given twice is harmless in a plain list and is dropped: "3, 1, 3" gives 3, 1 in
        // the order written. Where a relay carries a value, readRelayValues refuses the repeat
        // instead.
        if (!numbers.contains(n)) numbers.append(n);
    }
    *out = numbers;
    return {};
}

// listen: "address:port" with an IPv4 address or a bracketed IPv6 one; empty turns the panel off.
QString readListen(const QString &value, int line, WebSettings *web)
{
    // The text and its line are stored before the check because webListenRefusal and loadConfig
    // need them for an error raised after parsing. If the check below fails, parseConfig gives up
    // the whole Config, so the half-filled settings go nowhere.
    web->listen = value;
    web->listenLine = line;
    if (value.isEmpty()) return {};
    // The last colon is taken because an IPv6 address holds colons itself: "[::1]:8080" splits
    // into "[::1]" and 8080. Without brackets, "::1:8080" leaves the host "::1", which is not IPv4
    // and is refused.
    const qsizetype colon = value.lastIndexOf(QLatin1Char(':'));
    const QString host = colon < 0 ? QString() : value.left(colon);
    int port = -1;
    if (colon >= 0 && readInt(value.mid(colon + 1), 0, 65535, &port).isEmpty()) {
        std::optional<QHostAddress> address;
        if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) {
            QHostAddress v6;
            if (v6.setAddress(host.mid(1, host.size() - 2)) &&
                v6.protocol() == QAbstractSocket::IPv6Protocol)
                address = v6;
        } else {
            address = parseIpv4(host);
        }
        if (address) {
            web->address = *address;
            web->port = quint16(port);
            return {};
        }
    }
    return QStringLiteral("'%1' is not ADDRESS:PORT (127.0.0.1:8080, [::1]:8080)").arg(value);
}

QString readText(const QString &value, QString *out)
{
    *out = value;
    return {};
}

// base_topic and discovery_prefix: a topic of one or more levels without wildcards.
QString readTopic(const QString &value, QString *out)
{
    // '+' and '#' are MQTT's wildcards and may not stand in a topic that is published to. The
    // slash tests refuse empty levels at the start, the end and in between: "home/bridge" passes,
    // while "/home", "home/" and "home//bridge" do not.
    if (value.isEmpty() || value.contains(QLatin1Char('+')) || value.contains(QLatin1Char('#')) ||
        value.startsWith(QLatin1Char('/')) || value.endsWith(QLatin1Char('/')) ||
        value.contains(QStringLiteral("//")))
        return QStringLiteral("'%1' is not a topic (no wildcards, no empty levels)").arg(value);
    *out = value;
    return {};
}

// The handlers keep references to m and portGiven, so both must outlive the returned table;
// parseConfig holds all three as locals. The table is thrown away when the next section starts.
QHash<QString, KeyHandler> mqttKeys(MqttSettings &m, bool &portGiven)
{
    return {
        {QStringLiteral("host"),
         [&m](const QString &v, int) {
             // An empty host is let through because it means that MQTT is not used. Whether that
             // leaves the bridge with anything to do is decided at the end of parseConfig, when
             // the web section is known too.
             if (!v.isEmpty() && !isValidHostName(v))
                 return QStringLiteral("'%1' is not a host name or an address").arg(v);
             return readText(v, &m.host);
         }},
        {QStringLiteral("port"),
         [&m, &portGiven](const QString &v, int) {
             // The port's value alone cannot tell a default from the same number written in the
             // file, so this flag records that the key was there. parseConfig reads it before it
             // puts the TLS port in place.
             portGiven = true;
             return readPort(v, &m.port);
         }},
        {QStringLiteral("protocol"),
         [&m](const QString &v, int) {
             if (v == u"3.1.1" || v == u"311" || v == u"4")
                 m.protocol = MqttProtocol::V311;
             else if (v == u"5" || v == u"5.0")
                 m.protocol = MqttProtocol::V5;
             else
                 return QStringLiteral("'%1' is not an MQTT version (3.1.1 or 5)").arg(v);
             return QString();
         }},
        {QStringLiteral("username"),
         [&m](const QString &v, int) { return readText(v, &m.username); }},
        {QStringLiteral("password_file"),
         [&m](const QString &v, int line) {
             // Kept for checks that run after parsing, such as a missing username or an unreadable
             // file, so that they can still point at the line of this key.
             m.passwordFileLine = line;
             return readText(v, &m.passwordFile);
         }},
        {QStringLiteral("tls_ca"),
         [&m](const QString &v, int line) {
             m.tlsCaLine = line;
             return readText(v, &m.tlsCa);
         }},
        {QStringLiteral("client_id"),
         [&m](const QString &v, int) { return readText(v, &m.clientId); }},
        {QStringLiteral("keepalive"),
         [&m](const QString &v, int) { return readInt(v, 5, 65535, &m.keepAliveSeconds); }},
        {QStringLiteral("base_topic"),
         [&m](const QString &v, int) { return readTopic(v, &m.baseTopic); }},
        {QStringLiteral("discovery_prefix"),
         [&m](const QString &v, int) { return readTopic(v, &m.discoveryPrefix); }},
        {QStringLiteral("discovery"),
         [&m](const QString &v, int) { return readBool(v, &m.discovery); }},
    };
}

// The limits are in the unit that the field's name ends with: search_interval is in seconds, the
// other intervals, timeouts and delays are in milliseconds. A new key needs the same care, as
// readInt knows nothing of units.
QHash<QString, KeyHandler> bridgeKeys(BridgeSettings &b)
{
    // 86400 seconds, the longest search_interval. 0 is accepted there and for offline_delay, while
    // the timeouts and poll_interval begin at 100 ms.
    constexpr int kDay = 24 * 3600;
    return {
        {QStringLiteral("search_interval"),
         [&b](const QString &v, int) { return readInt(v, 0, kDay, &b.searchIntervalSeconds); }},
        {QStringLiteral("search_timeout"),
         [&b](const QString &v, int) { return readInt(v, 100, 60000, &b.searchTimeoutMs); }},
        {QStringLiteral("search_to"),
         [&b](const QString &v, int) { return readRanges(v, &b.searchTo); }},
        {QStringLiteral("poll_interval"),
         [&b](const QString &v, int) { return readInt(v, 100, 3600000, &b.pollIntervalMs); }},
        {QStringLiteral("command_timeout"),
         [&b](const QString &v, int) { return readInt(v, 100, 60000, &b.commandTimeoutMs); }},
        {QStringLiteral("offline_delay"),
         [&b](const QString &v, int) { return readInt(v, 0, 600000, &b.offlineDelayMs); }},
        {QStringLiteral("search_port"),
         [&b](const QString &v, int) { return readPort(v, &b.searchPort); }},
        {QStringLiteral("board_port"),
         [&b](const QString &v, int) { return readPort(v, &b.boardPort); }},
        {QStringLiteral("module_search_port"),
         [&b](const QString &v, int) { return readPort(v, &b.moduleSearchPort); }},
        {QStringLiteral("module_port"),
         [&b](const QString &v, int) { return readPort(v, &b.modulePort); }},
    };
}

QHash<QString, KeyHandler> webKeys(WebSettings &w)
{
    // One year, 31536000 seconds, which fits an int with room to spare. No check compares
    // session_idle with session_lifetime; each is held to this limit by itself.
    constexpr int kSessionMax = 365 * 24 * 3600;
    return {
        {QStringLiteral("listen"),
         [&w](const QString &v, int line) { return readListen(v, line, &w); }},
        {QStringLiteral("users"), [&w](const QString &v, int) { return readText(v, &w.users); }},
        {QStringLiteral("tls"),
         [&w](const QString &v, int line) -> QString {
             w.tlsLine = line;
             // Takes these two words alone, not the yes, no, 1 and 0 of readBool, and in lower
             // case. "auto" sets tls to true, which webListenRefusal takes as leave to listen
             // beyond this machine.
             if (v != u"auto" && v != u"off")
                 return QStringLiteral("'%1' is not auto or off").arg(v);
             w.tls = v == u"auto";
             return {};
         }},
        {QStringLiteral("certificate"),
         [&w](const QString &v, int line) {
             w.certificateLine = line;
             return readText(v, &w.certificate);
         }},
        {QStringLiteral("key"),
         [&w](const QString &v, int line) {
             // Shares one line number with certificate, so the key written later in the file wins.
             // loadConfig reports a certificate without a key, or the reverse, at that line; as
             // just one of them is set then, it is the right one unless the other was written
             // empty.
             w.certificateLine = line;
             return readText(v, &w.key);
         }},
        {QStringLiteral("state_directory"),
         [&w](const QString &v, int) { return readText(v, &w.stateDirectory); }},
        {QStringLiteral("history_days"),
         [&w](const QString &v, int) { return readInt(v, 0, 3660, &w.historyDays); }},
        {QStringLiteral("session_idle"),
         [&w](const QString &v, int) { return readInt(v, 1, kSessionMax, &w.sessionIdleSeconds); }},
        {QStringLiteral("session_lifetime"),
         [&w](const QString &v, int) {
             return readInt(v, 1, kSessionMax, &w.sessionLifetimeSeconds);
         }},
    };
}

// max_on = 2:2h, 5:90min and pulse = 4:1000: relay:value pairs, comma-separated.
QString readRelayValues(const QString &value,
                        const std::function<QString(const QString &, qint64 *)> &read,
                        QHash<int, qint64> *out)
{
    // Collected in a local table and handed over at the end, so an error in the third pair does
    // not leave the first two in *out. An empty value gives an empty table.
    QHash<int, qint64> values;
    for (const QString &raw : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString pair = raw.trimmed();
        const qsizetype colon = pair.indexOf(QLatin1Char(':'));
        int relay = 0;
        // Only the part before the first colon is checked here; what follows is left to read,
        // which knows the unit. "2:2h" gives relay 2 and the text "2h", while "2h" alone has no
        // colon and is refused before pair.left is reached.
        if (colon < 0 || !readInt(pair.left(colon).trimmed(), 1, kMaxRelayNames, &relay).isEmpty())
            return QStringLiteral("'%1' is no RELAY:VALUE pair (relays 1 to %2)")
                .arg(pair)
                .arg(kMaxRelayNames);
        qint64 amount = 0;
        if (const QString error = read(pair.mid(colon + 1).trimmed(), &amount); !error.isEmpty())
            return error;
        // A repeat is refused because the second insert would replace the first without a word:
        // with "2:1h, 2:3h" the limit would depend on the order.
        if (values.contains(relay)) return QStringLiteral("relay %1 is given twice").arg(relay);
        values.insert(relay, amount);
    }
    *out = values;
    return {};
}

QString readMaxOn(const QString &value, QHash<int, qint64> *out)
{
    // "2:2h, 5:90min" ends as 2 to 7200000 and 5 to 5400000, both in milliseconds. A duration of 0
    // is refused like any other below one second, so a relay without a limit is one that is left
    // out of the list.
    return readRelayValues(
        value,
        [](const QString &text, qint64 *ms) {
            const std::optional<qint64> d = schedule::parseDurationMs(text);
            if (!d || *d < 1000 || *d > 7 * schedule::kDayMs)
                return QStringLiteral("'%1' is no duration from 1s to 7 days (such as 2h, 90min)")
                    .arg(text);
            *ms = *d;
            return QString();
        },
        out);
}

QString readPulses(const QString &value, QHash<int, int> *out)
{
    // readRelayValues fills 64-bit amounts because durations are read that way; the pulses go
    // through this table first and are then copied to int. The cast loses nothing, as the reader
    // below has already held each amount to 60000.
    QHash<int, qint64> wide;
    const QString error = readRelayValues(
        value,
        [](const QString &text, qint64 *ms) {
            int n = 0;
            // The error of readInt is dropped in favour of one that names the unit, which the user
            // cannot see from the number alone.
            if (!readInt(text, 1, 60000, &n).isEmpty())
                return QStringLiteral("'%1' is no pulse of 1 to 60000 ms").arg(text);
            *ms = n;
            return QString();
        },
        &wide);
    if (!error.isEmpty()) return error;
    out->clear();
    for (auto it = wide.cbegin(); it != wide.cend(); ++it)
        out->insert(it.key(), int(it.value()));
    return {};
}

// set = hall:1 on, garden:3 off
QString readSceneSteps(const QString &value, QList<SceneStep> *out)
{
    QList<SceneStep> steps;
    for (const QString &raw : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        // simplified() turns any run of blanks into one, so "hall:1   on" still splits into two
        // words.
        const QStringList words = raw.simplified().split(QLatin1Char(' '));
        SceneStep step;
        // The order of the tests matters: the word count comes first because words[1] must exist
        // before it is compared, and the target is read last, into a step that is thrown away if
        // it fails. "on" and "off" are taken in lower case only.
        if (words.size() != 2 || (words[1] != u"on" && words[1] != u"off") ||
            !schedule::readTarget(words[0], &step.device, &step.number).isEmpty())
            return QStringLiteral("'%1' is no 'DEVICE:N on' or 'DEVICE:N off'").arg(raw.trimmed());
        step.on = words[1] == u"on";
        steps.append(step);
    }
    if (steps.isEmpty()) return QStringLiteral("a scene sets at least one relay");
    *out = steps;
    return {};
}

// relays = hall:1, hall:2
QString readMembers(const QString &value, QList<core::Member> *out)
{
    QList<core::Member> members;
    for (const QString &raw : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        core::Member member;
        if (const QString error = schedule::readTarget(raw, &member.device, &member.number);
            !error.isEmpty())
            return error;
        // Repeats are dropped before the count below, so "hall:1, hall:1" is one member and is
        // refused: an interlock needs two different relays.
        if (!members.contains(member)) members.append(member);
    }
    if (members.size() < 2) return QStringLiteral("an interlock holds at least two relays");
    *out = members;
    return {};
}

// d.kind must be set before the call, as it decides which keys exist; a board's key in a module's
// section is then reported as unknown. The handlers refer to d and addressGiven, so d must stay
// where it is in memory until its section has been read.
QHash<QString, KeyHandler> deviceKeys(FixedDevice &d, bool &addressGiven)
{
    QHash<QString, KeyHandler> keys{
        {QStringLiteral("address"),
         [&d, &addressGiven](const QString &v, int) {
             addressGiven = true;
             return readAddress(v, &d.address);
         }},
        {QStringLiteral("port"), [&d](const QString &v, int) { return readPort(v, &d.port); }},
        {QStringLiteral("name"), [&d](const QString &v, int) { return readText(v, &d.name); }},
    };
    if (d.kind == DeviceKind::Board) {
        keys.insert(QStringLiteral("relay_names"), [&d](const QString &v, int) {
            return readNames(v, kMaxRelayNames, &d.relayNames);
        });
        keys.insert(QStringLiteral("locked"),
                    [&d](const QString &v, int) { return readRelayNumbers(v, &d.lockedRelays); });
        keys.insert(QStringLiteral("confirm"),
                    [&d](const QString &v, int) { return readRelayNumbers(v, &d.confirmRelays); });
        keys.insert(QStringLiteral("max_on"),
                    [&d](const QString &v, int) { return readMaxOn(v, &d.maxOnRelays); });
        keys.insert(QStringLiteral("pulse"),
                    [&d](const QString &v, int) { return readPulses(v, &d.pulseRelays); });
        keys.insert(QStringLiteral("restore"), [&d](const QString &v, int) {
            if (v != u"last" && v != u"off")
                return QStringLiteral("'%1' is neither last nor off").arg(v);
            // Reached only with one of the two accepted words, so comparing with "last" is enough
            // to tell them apart.
            d.restoreLast = v == u"last";
            return QString();
        });
    } else {
        keys.insert(QStringLiteral("output_names"), [&d](const QString &v, int) {
            return readNames(v, kMaxOutputNames, &d.outputNames);
        });
        keys.insert(QStringLiteral("input_names"), [&d](const QString &v, int) {
            return readNames(v, kMaxInputNames, &d.inputNames);
        });
    }
    return keys;
}

bool isQuoted(const QString &value)
{
    // Two characters at least, or a lone quote would count as its own opening and closing quote
    // and readValue would ask for a length of -1. An empty pair of quotes is a quoted empty value.
    return value.size() >= 2 &&
           ((value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"'))) ||
            (value.startsWith(QLatin1Char('\'')) && value.endsWith(QLatin1Char('\''))));
}

// A value as written after '=': without its quotes when the whole value is quoted, so that a
// name may keep blanks at its ends or hold a '#'. An unquoted value holding what reads as a
// comment ('#' or ';' at its start or after a blank) is refused rather than cut: "host =
// 10.0.0.2 # the broker" would otherwise be either a host of that name or, cut, a value the
// writer may not have meant (a name "Hall #2" losing its number).
QString readValue(const QString &written, QString *error)
{
    // Quotes are looked at before comments, so a quoted "Hall #2" keeps its number. An error is
    // reported through *error and not by the return value, as an empty text is a valid value.
    if (isQuoted(written)) return written.mid(1, written.size() - 2);
    if (holdsComment(written)) *error = commentRefusal(written);
    return written;
}

} // namespace

// Writes out each address to search, in the order of the ranges and without repeats, so
// overlapping ranges do not search an address twice. A range's network must be its lowest address:
// nothing is masked here.
QStringList searchTargets(const QList<SearchRange> &ranges)
{
    constexpr int kLargestOrdinaryPrefix = 30; // /31 and /32 have no network or broadcast address
    QStringList targets;
    QSet<quint32> seen;
    for (const SearchRange &range : ranges) {
        const quint32 first = range.network.toIPv4Address();
        const quint32 last = first + ((quint64(1) << (32 - range.prefixLength)) - 1);
        const bool ordinary = range.prefixLength <= kLargestOrdinaryPrefix;
        for (quint64 a = ordinary ? first + 1 : first; a <= (ordinary ? last - 1 : last); ++a) {
            if (!seen.contains(quint32(a))) {
                seen.insert(quint32(a));
                targets.append(QHostAddress(quint32(a)).toString());
            }
        }
    }
    return targets;
}

bool isValidDeviceId(const QString &id)
{
    static const QRegularExpression valid(QStringLiteral("^[a-z0-9_]+$"));
    return valid.match(id).hasMatch();
}

bool isReservedDeviceId(const QString &id)
{
    return id == u"bridge";
}

bool isValidHostName(const QString &host)
{
    QHostAddress address;
    // Addresses go first, since an IPv6 address has colons that the pattern below does not allow.
    if (address.setAddress(host)) return true;
    // Labels of ASCII letters, digits, '-' and '_' (a container's name), not beginning or ending
    // with '-', joined by dots.
    static const QRegularExpression name(QStringLiteral(
        "^[A-Za-z0-9_]([A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?(\\.[A-Za-z0-9_]([A-Za-z0-9_-]{0,61}"
        "[A-Za-z0-9_])?)*\\.?$"));
    // The pattern holds a label to 63 characters (1 + 61 + 1) and this test holds the whole name
    // to 253, the limits of DNS. One dot at the end is allowed; an empty name is not.
    return host.size() <= 253 && name.match(host).hasMatch();
}

// Stops at the first error, so a result holds either a whole Config or one ConfigError. It reads
// no files: the password, the paths and the default client ID are left to loadConfig, which keeps
// this function a matter of text alone.
ConfigResult parseConfig(const QString &text)
{
    Config config;
    bool mqttPortGiven = false;
    auto fail = [](int line, const QString &message) {
        return ConfigResult{std::nullopt, ConfigError{line, message}};
    };

    QHash<QString, KeyHandler> keys; // of the current section
    QString section;                 // its name, for messages
    QSet<QString> seenSections;
    QSet<QString> seenKeys;
    bool addressGiven = false;
    // Fixed devices are kept in a list that must not move while its last element's key
    // handlers refer to it, so each is filled in here and appended when the section ends.
    std::optional<FixedDevice> device;
    // The same for rules, scenes and interlocks.
    std::optional<schedule::Rule> rule;
    std::optional<SceneConfig> scene;
    std::optional<core::InterlockGroup> interlock;
    int sectionLine = 0;
    QList<int> ruleLines; // where each rule's section starts
    // Finishes the section that was open: checks what can be judged only once all its keys are
    // read, then moves the element into config. It does nothing for sections that write straight
    // into config. It must run before section, sectionLine and keys change, as its messages name
    // the section that ends.
    auto endSection = [&]() -> std::optional<ConfigError> {
        if (rule) {
            if (const QString problem = schedule::ruleProblem(*rule); !problem.isEmpty())
                return ConfigError{sectionLine, QStringLiteral("[%1]: %2").arg(section, problem)};
            // exchange empties the optional while handing over its content, so the next call does
            // not append the same rule again.
            config.rules.append(*std::exchange(rule, std::nullopt));
            // Kept in step with config.rules, one line for each rule at the same index; the scene
            // check after the loop relies on that.
            ruleLines.append(sectionLine);
        }
        if (scene) {
            // readSceneSteps refuses an empty list, so this catches a section without a set key.
            if (scene->steps.isEmpty())
                return ConfigError{
                    sectionLine,
                    QStringLiteral("[%1] sets nothing (set = DEVICE:N on, ...)").arg(section)};
            config.scenes.append(*std::exchange(scene, std::nullopt));
        }
        if (interlock) {
            if (interlock->members.isEmpty())
                return ConfigError{
                    sectionLine,
                    QStringLiteral("[%1] names no relays (relays = DEVICE:N, ...)").arg(section)};
            // Compares with the interlocks already appended, so a relay in two of them is reported
            // at the later section. A relay can thus belong to one interlock at most.
            for (const core::InterlockGroup &other : std::as_const(config.interlocks))
                for (const core::Member &m : interlock->members)
                    if (other.members.contains(m))
                        return ConfigError{sectionLine,
                                           QStringLiteral("[%1]: %2:%3 is in interlock '%4' "
                                                          "already")
                                               .arg(section, m.device)
                                               .arg(m.number)
                                               .arg(other.name)};
            config.interlocks.append(*std::exchange(interlock, std::nullopt));
        }
        if (!device) return std::nullopt;
        // The flag is used because a default address in the device would not show whether the key
        // was written.
        if (!addressGiven)
            return ConfigError{device->line, QStringLiteral("[%1] has no address").arg(section)};
        config.devices.append(*device);
        device.reset();
        return std::nullopt;
    };

    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        const int lineNo = i + 1;
        QString line = lines[i];
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) ||
            line.startsWith(QLatin1Char(';')))
            continue;

        if (line.startsWith(QLatin1Char('['))) {
            // The bracket must end the line, so a header followed by a comment is refused here, in
            // line with the rule that a comment takes a line of its own.
            if (!line.endsWith(QLatin1Char(']')))
                return fail(lineNo, QStringLiteral("section header without ']'"));
            if (auto error = endSection()) return {std::nullopt, *error};
            section = line.mid(1, line.size() - 2).trimmed();
            // Compares the whole header text, so [scene:a] and [scene:b] may both appear, but
            // [mqtt] only once. Keys start afresh in each section, which is why seenKeys is
            // cleared.
            if (seenSections.contains(section))
                return fail(lineNo, QStringLiteral("section [%1] appears twice").arg(section));
            seenSections.insert(section);
            seenKeys.clear();
            if (section == u"mqtt") {
                keys = mqttKeys(config.mqtt, mqttPortGiven);
            } else if (section == u"bridge") {
                keys = bridgeKeys(config.bridge);
            } else if (section == u"web") {
                keys = webKeys(config.web);
            } else if (section == u"schedule") {
                keys = schedule::scheduleKeys(config.schedule);
            } else if (section.startsWith(QStringLiteral("schedule:"))) {
                sectionLine = lineNo;
                rule.emplace();
                rule->name = section.mid(9).trimmed();
                // The random draw is fixed by the name, so a day's time stays across restarts.
                rule->seed = qHash(rule->name, 0x5eed);
                keys = schedule::ruleKeys(*rule);
            } else if (section.startsWith(QStringLiteral("scene:"))) {
                sectionLine = lineNo;
                scene.emplace();
                scene->name = section.mid(6).trimmed();
                keys = {{QStringLiteral("set"), [&scene](const QString &v, int) {
                             return readSceneSteps(v, &scene->steps);
                         }}};
            } else if (section.startsWith(QStringLiteral("interlock:"))) {
                sectionLine = lineNo;
                interlock.emplace();
                interlock->name = section.mid(10).trimmed();
                keys = {{QStringLiteral("relays"), [&interlock](const QString &v, int) {
                             return readMembers(v, &interlock->members);
                         }}};
            } else if (section.startsWith(QStringLiteral("board:")) ||
                       section.startsWith(QStringLiteral("module:"))) {
                const bool board = section.startsWith(QStringLiteral("board:"));
                const QString id = section.mid(section.indexOf(QLatin1Char(':')) + 1);
                if (!isValidDeviceId(id))
                    return fail(
                        lineNo,
                        QStringLiteral("device ID '%1' may hold only a-z, 0-9 and _").arg(id));
                if (isReservedDeviceId(id))
                    return fail(lineNo,
                                QStringLiteral("device ID '%1' is reserved: the bridge's own "
                                               "topics are <base_topic>/%1/...")
                                    .arg(id));
                // seenSections does not catch [board:hall] beside [module:hall], as the headers
                // differ; the ID has to be unique across both kinds.
                for (const FixedDevice &other : std::as_const(config.devices)) {
                    if (other.id == id)
                        return fail(lineNo, QStringLiteral("device ID '%1' is used twice").arg(id));
                }
                // kind is set before deviceKeys, which reads it, and the default port before the
                // keys, so that a port line overrides it. The handlers point into the optional's
                // own storage, and endSection copies the device to the list when the section is
                // done.
                device.emplace();
                device->kind = board ? DeviceKind::Board : DeviceKind::Module;
                device->id = id;
                device->port = board ? 23 : 8899;
                device->line = lineNo;
                addressGiven = false;
                keys = deviceKeys(*device, addressGiven);
            } else {
                return fail(lineNo, QStringLiteral("unknown section [%1]").arg(section));
            }
            continue;
        }

        // Splits at the first '=', so a value may hold more of them: "client_id = a=b" gives
        // "a=b".
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0)
            return fail(lineNo, QStringLiteral("'%1' is no 'key = value' line").arg(line));
        const QString key = line.left(equals).trimmed();
        QString valueError;
        const QString written = line.mid(equals + 1).trimmed();
        // Lists of names take quotes per name, so they read the value as written.
        const bool nameList = key.endsWith(QStringLiteral("_names"));
        const QString value = nameList ? written : readValue(written, &valueError);
        if (section.isEmpty())
            return fail(lineNo, QStringLiteral("key '%1' before any section").arg(key));
        const auto handler = keys.constFind(key);
        if (handler == keys.constEnd())
            return fail(lineNo, QStringLiteral("unknown key '%1' in [%2]").arg(key, section));
        if (seenKeys.contains(key))
            return fail(lineNo, QStringLiteral("key '%1' appears twice in [%2]").arg(key, section));
        seenKeys.insert(key);
        // A comment in the value is reported only after the key is known to be valid and new, so a
        // misspelt key is named as such first.
        if (!valueError.isEmpty())
            return fail(lineNo, QStringLiteral("%1: %2").arg(key, valueError));
        const QString error = (*handler)(value, lineNo);
        if (!error.isEmpty()) return fail(lineNo, QStringLiteral("%1: %2").arg(key, error));
    }
    // The last section has no header after it to close it, so it is closed here. Without this call
    // its rule, scene, interlock or device would be lost without an error.
    if (auto error = endSection()) return {std::nullopt, *error};
    if (const auto problem = schedule::scheduleProblem(config.schedule))
        return fail(problem->line, problem->message);
    // Runs after the whole text is read so that a rule may name a scene defined further down. The
    // names are compared exactly, with case.
    for (qsizetype i = 0; i < config.rules.size(); ++i) {
        const schedule::Rule &r = config.rules[i];
        if (r.action.kind != schedule::ActionKind::Scene) continue;
        if (std::none_of(config.scenes.cbegin(), config.scenes.cend(),
                         [&r](const SceneConfig &s) { return s.name == r.action.scene; }))
            return fail(ruleLines[i], QStringLiteral("[schedule:%1]: there is no [scene:%2]")
                                          .arg(r.name, r.action.scene));
    }

    if (!config.mqtt.passwordFile.isEmpty() && config.mqtt.username.isEmpty())
        return fail(config.mqtt.passwordFileLine,
                    QStringLiteral("password_file: a password needs a username"));
    // A CA file without a port line moves the port to the usual one for MQTT over TLS. A port that
    // was written stays, even beside tls_ca.
    if (!config.mqtt.tlsCa.isEmpty() && !mqttPortGiven) config.mqtt.port = kTlsPort;
    if (!config.mqtt.enabled() && !config.web.enabled())
        return fail(0, QStringLiteral("[mqtt] host and [web] listen are both empty: nothing to "
                                      "publish the devices on"));
    // Compares each device with those before it, so the error is placed at the later one and names
    // the line of the earlier. The same address on two different ports is allowed.
    for (qsizetype i = 0; i < config.devices.size(); ++i) {
        for (qsizetype j = 0; j < i; ++j) {
            const FixedDevice &a = config.devices[i];
            const FixedDevice &b = config.devices[j];
            if (a.address == b.address && a.port == b.port)
                return fail(a.line, QStringLiteral("[%1:%2] has the address and port of line %3")
                                        .arg(a.kind == DeviceKind::Board ? u"board" : u"module")
                                        .arg(a.id)
                                        .arg(b.line));
        }
    }
    return {config, {}};
}

// Names the sections whose changes cannot be taken up by a running bridge; an empty list means
// that none was found. A device's name, relay_names, locked, confirm, output_names and input_names
// are not looked at, so a change to them alone is not listed.
QStringList changesNeedingRestart(const Config &running, const Config &next)
{
    QStringList changes;
    // Where a key is written is no setting: a comment more above it changes nothing.
    MqttSettings mqtt = next.mqtt;
    mqtt.passwordFileLine = running.mqtt.passwordFileLine;
    mqtt.tlsCaLine = running.mqtt.tlsCaLine;
    WebSettings web = next.web;
    web.listenLine = running.web.listenLine;
    web.tlsLine = running.web.tlsLine;
    web.certificateLine = running.web.certificateLine;
    if (!(running.mqtt == mqtt)) changes.append(QStringLiteral("[mqtt]"));
    if (!(running.bridge == next.bridge)) changes.append(QStringLiteral("[bridge]"));
    if (!(running.web == web)) changes.append(QStringLiteral("[web]"));
    const auto section = [](const FixedDevice &d) {
        return QStringLiteral("[%1:%2]")
            .arg(d.kind == DeviceKind::Board ? u"board" : u"module")
            .arg(d.id);
    };
    // Devices are matched by ID and not by position, so moving a section within the file changes
    // nothing. A new kind under the same ID counts as a change, not as a removal and an addition.
    for (const FixedDevice &d : next.devices) {
        const auto same = std::find_if(running.devices.cbegin(), running.devices.cend(),
                                       [&d](const FixedDevice &r) { return r.id == d.id; });
        if (same == running.devices.cend())
            changes.append(section(d) + QStringLiteral(" added"));
        else if (same->kind != d.kind || same->address != d.address || same->port != d.port)
            changes.append(section(d) + QStringLiteral(" address, port or kind"));
    }
    for (const FixedDevice &r : running.devices) {
        if (std::none_of(next.devices.cbegin(), next.devices.cend(),
                         [&r](const FixedDevice &d) { return d.id == r.id; }))
            changes.append(section(r) + QStringLiteral(" removed"));
        else if (const auto d = std::find_if(next.devices.cbegin(), next.devices.cend(),
                                             [&r](const FixedDevice &n) { return n.id == r.id; });
                 d->maxOnRelays != r.maxOnRelays || d->pulseRelays != r.pulseRelays ||
                 d->restoreLast != r.restoreLast)
            changes.append(section(r) + QStringLiteral(" max_on, pulse or restore"));
    }
    if (running.scenes != next.scenes) changes.append(QStringLiteral("[scene:*]"));
    if (running.interlocks != next.interlocks) changes.append(QStringLiteral("[interlock:*]"));
    // The sizes are compared first because equal with three iterators reads as many elements from
    // next as running has, and would run past a shorter list. The order counts: two rules that
    // changed places are a change. The seed is not compared, since it follows from the name.
    if (running.rules.size() != next.rules.size() ||
        !std::equal(running.rules.cbegin(), running.rules.cend(), next.rules.cbegin(),
                    [](const schedule::Rule &a, const schedule::Rule &b) {
                        return a.name == b.name && a.target == b.target && a.days == b.days &&
                               a.at == b.at && a.action == b.action &&
                               a.randomMinutes == b.randomMinutes && a.dates == b.dates &&
                               a.enabled == b.enabled;
                    }))
        changes.append(QStringLiteral("[schedule:*]"));
    return changes;
}

QString webListenRefusal(const WebSettings &web)
{
    // Plain HTTP is accepted on a loopback address only; with tls on, any address will do. A panel
    // that is off has nothing to refuse. This is kept out of parseConfig, so a caller that does
    // not go through loadConfig has to ask for it.
    if (!web.enabled() || web.address.isLoopback() || web.tls) return {};
    return QStringLiteral("listen: %1 is not a loopback address; without TLS (tls = off) the panel "
                          "listens on this machine only (127.0.0.1 or [::1])")
        .arg(web.listen);
}

QString formatConfigError(const QString &fileName, const ConfigError &error)
{
    if (error.line > 0)
        return QStringLiteral("%1:%2: %3").arg(fileName).arg(error.line).arg(error.message);
    return QStringLiteral("%1: %2").arg(fileName, error.message);
}

// The password is the first line without its line ending: "pa ss \r\n" gives "pa ss " with the
// blanks kept, as they may belong to it. Later lines are ignored, and an empty file gives an empty
// password.
QByteArray passwordFromFileText(const QByteArray &text)
{
    QByteArray line = text;
    const qsizetype end = line.indexOf('\n');
    if (end >= 0) line.truncate(end);
    if (line.endsWith('\r')) line.chop(1);
    return line;
}

QString defaultClientId(const QString &hostName, const QString &baseTopic,
                        const QString &configPath)
{
    // A broker drops a client when another connects with the same ID, so two bridges on one
    // machine need different ones. The hash of the base topic and the path tells them apart and is
    // the same after a restart. The line break between the two keeps "ab" + "c" from hashing like
    // "a" + "bc"; a topic read from the file cannot hold one.
    const QByteArray digest = QCryptographicHash::hash(
        (baseTopic + QLatin1Char('\n') + configPath).toUtf8(), QCryptographicHash::Sha256);
    // Four bytes of the digest become eight hex digits. Both texts go into one arg call, so a '%2'
    // in the host name would not be taken for a placeholder.
    return QStringLiteral("quessa-bridge-%1-%2")
        .arg(hostName, QString::fromLatin1(digest.left(4).toHex()));
}

// An absolute name is used as it is. A relative one is looked up in the directory that systemd
// passes for credentials, if there is one, else beside the configuration file; the current
// directory plays no part. The file is not looked for in both places.
QString configuredFilePath(const QString &name, const QString &configPath)
{
    if (QFileInfo(name).isAbsolute()) return name;
    const QString credentials = qEnvironmentVariable("CREDENTIALS_DIRECTORY");
    if (!credentials.isEmpty()) return QDir(credentials).filePath(name);
    return QFileInfo(configPath).absoluteDir().filePath(name);
}

std::optional<Config> loadConfig(const QString &path, bool explicitPath, QString *error)
{
    QFile file(path);
    QString text;
    // A missing file is accepted only when the path was not asked for. A default file that exists
    // but cannot be opened is still an error, so a wrong permission does not start the bridge on
    // defaults.
    if (!file.exists() && !explicitPath) {
        text = QString(); // every key at its default
    } else if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: cannot read: %2").arg(path, file.errorString());
        return std::nullopt;
    } else {
        text = QString::fromUtf8(file.readAll());
    }

    ConfigResult result = parseConfig(text);
    if (!result.config) {
        *error = formatConfigError(path, result.error);
        return std::nullopt;
    }
    MqttSettings &mqtt = result.config->mqtt;
    // The absolute path is hashed, so starting with "bridge.conf" from its own directory or with
    // the full path gives the same ID. A client_id written in the file is left alone.
    if (mqtt.clientId.isEmpty()) {
        mqtt.clientId = defaultClientId(QSysInfo::machineHostName(), mqtt.baseTopic,
                                        QFileInfo(path).absoluteFilePath());
    }
    if (!mqtt.passwordFile.isEmpty()) {
        QFile secret(configuredFilePath(mqtt.passwordFile, path));
        if (!secret.open(QIODevice::ReadOnly)) {
            *error = formatConfigError(
                path, {mqtt.passwordFileLine, QStringLiteral("password_file: cannot read %1: %2")
                                                  .arg(secret.fileName(), secret.errorString())});
            return std::nullopt;
        }
        // As ssh does with a private key: a secret others may read is no secret any more, and
        // taking it without a word would hide that.
        struct stat status {
        };
        // Asks the open file and not its path, so the mode belongs to the very file the password
        // is read from. Mode 0640 has 040 in common with the mask 077 and is refused; 0600 has
        // nothing in common and passes. The message prints the mode as four octal digits.
        if (::fstat(secret.handle(), &status) == 0 && (status.st_mode & kOpenToOthers)) {
            *error = formatConfigError(
                path, {mqtt.passwordFileLine,
                       QStringLiteral("password_file: %1 is open to others (mode %2); it must be "
                                      "for its owner only (chmod 600 %1)")
                           .arg(secret.fileName())
                           .arg(status.st_mode & 0777, 4, 8, QLatin1Char('0'))});
            return std::nullopt;
        }
        mqtt.password = passwordFromFileText(secret.readAll());
    }
    WebSettings &web = result.config->web;
    if (const QString refusal = webListenRefusal(web); !refusal.isEmpty()) {
        *error = formatConfigError(path, {web.listenLine, refusal});
        return std::nullopt;
    }
    // True when exactly one of the two is set. Neither is fine, and both go on to have their paths
    // worked out below.
    if (web.certificate.isEmpty() != web.key.isEmpty()) {
        *error = formatConfigError(
            path, {web.certificateLine, QStringLiteral("certificate and key go together")});
        return std::nullopt;
    }
    if (!web.certificate.isEmpty()) {
        web.certificate = configuredFilePath(web.certificate, path);
        web.key = configuredFilePath(web.key, path);
    }
    if (!mqtt.tlsCa.isEmpty()) {
        // A CA file the TLS library cannot load would only show as a failed handshake at every
        // connection attempt, for ever.
        mqtt.tlsCa = configuredFilePath(mqtt.tlsCa, path);
        // Tests reading first so that a missing file or a wrong permission is named plainly, and
        // asks the TLS library only about a file it can get at.
        const QString problem = QFileInfo(mqtt.tlsCa).isReadable()
                                    ? caFileProblem(mqtt.tlsCa)
                                    : QStringLiteral("cannot read %1").arg(mqtt.tlsCa);
        if (!problem.isEmpty()) {
            *error =
                formatConfigError(path, {mqtt.tlsCaLine, QStringLiteral("tls_ca: ") + problem});
            return std::nullopt;
        }
    }
    return result.config;
}

// Loads the file into a throwaway context, so nothing here affects the real connection. An empty
// text means that the library took it.
QString caFileProblem(const QString &path)
{
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (!context) return QStringLiteral("the TLS library cannot be set up");
    // OpenSSL keeps a queue of errors for each thread. An entry left over from earlier work could
    // otherwise be reported as the reason this file failed.
    ERR_clear_error();
    const QByteArray file = QFile::encodeName(path);
    const bool loaded = SSL_CTX_load_verify_locations(context, file.constData(), nullptr) == 1;
    // The code is read before the queue is cleared and the context freed. The clearing leaves
    // nothing behind that a later TLS call on this thread might take for its own error.
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    SSL_CTX_free(context);
    if (loaded) return {};
    // The reason is null when the queue was empty or the library has no text for the code; both
    // fall back to saying that the file holds no certificate.
    const char *reason = code ? ERR_reason_error_string(code) : nullptr;
    return QStringLiteral("cannot load %1: %2")
        .arg(path, reason ? QString::fromUtf8(reason) : QStringLiteral("no certificate in it"));
}

} // namespace bridge
