// Parsing quessa-cli's command line: one QCommandLineParser per command, each with its help.
#include "CliCommand.h"

#include "discovery/SearchTargets.h"
#include "platform/Version.h"

#include <QCommandLineParser>
#include <QHostAddress>

#include <algorithm>

namespace cli
{

namespace
{
// One row drives everything about a command: lookup by its words, the usage line, the general help
// and the choice of options. The operands text is only shown to the user; how many operands are
// accepted is decided by the switch at the end of parseCommandLine, so the two must be changed
// together.
struct CommandInfo {
    // Exactly one space between two words: the lookup joins the typed words with one space, and
    // the number of spaces tells how many operands to drop.
    const char *words; // "relay", "io out"
    Command command;
    const char *operands;
    const char *summary;
    // True adds the search-only options to the parser and has them read; rows that leave it out
    // get false.
    bool search = false;
};

// The general help lists the rows in this order. A new command also needs a case in
// parseCommandLine's switch, and a new "io" one a place in the unknown io command message, which
// names them by hand.
const CommandInfo kCommands[] = {
    {"search", Command::Search, "", "List the relay boards that answer the search (UDP 1901).",
     true},
    {"status", Command::Status, "HOST[:PORT]...", "Show the relay count and relays of each board."},
    {"relay", Command::Relay, "HOST[:PORT] N on|off|toggle|pulse [MS]",
     "Switch relay N (1..12), confirmed by the board; pulse: on, then off after MS."},
    {"all", Command::All, "HOST[:PORT] on|off", "Switch all relays and Normal (05 / 04)."},
    {"bypass", Command::Bypass, "HOST[:PORT] on|off|toggle", "Switch Bypass (7C until FB/FC)."},
    {"watch", Command::Watch, "HOST[:PORT]...",
     "Print every change as it happens, until interrupted."},
    {"io search", Command::IoSearch, "", "List the Wi-Fi IO modules that answer (UDP 48899).",
     true},
    {"io status", Command::IoStatus, "HOST[:PORT]", "Show outputs 1..5 and inputs 1..2."},
    {"io out", Command::IoOut, "HOST[:PORT] N on|off", "Switch output N (1..5), confirmed."},
    {"io all", Command::IoAll, "HOST[:PORT] on|off", "Switch all five outputs, each confirmed."},
};

const QString kProgram = QStringLiteral("quessa-cli");

// Options that take a value: their value is no command word.
bool takesValue(const QString &arg)
{
    // Keep in step with the options declared with a value name in parseCommandLine. If --timeout
    // were missing here, "--timeout 500 status" would look for a command called 500. The form
    // --timeout=500 is a single argument and needs no entry.
    static const QStringList names{"--timeout", "--target", "--to", "--search-port",
                                   "--local-port"};
    return names.contains(arg);
}

QStringList commandWords(const QStringList &arguments)
{
    QStringList words;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &a = arguments[i];
        if (a == QLatin1String("--")) break;
        // A lone "-" is not an option and counts as a word.
        if (a.startsWith(u'-') && a.size() > 1) {
            // When the option is the last argument this only ends the loop; the missing value is
            // reported later by the parser.
            if (takesValue(a)) ++i;
            continue;
        }
        words.append(a);
        // No command has more than two words. For a one-word command the second is already an
        // operand, which the lookup tolerates.
        if (words.size() == 2) break;
    }
    return words;
}

// Both limits are inclusive, and *out keeps its old value on failure, so defaults in the
// Invocation survive.
bool parseNumber(const QString &text, int min, int max, int *out)
{
    bool ok = false;
    const int v = text.toInt(&ok);
    // toInt also clears ok for text too large for an int, so overflow is refused like any other
    // bad number.
    if (!ok || v < min || v > max) return false;
    *out = v;
    return true;
}

QString usageLine(const CommandInfo &info)
{
    QString line = kProgram + u' ' + QLatin1String(info.words);
    // Without operands the extra space is left out, as in "quessa-cli search [options]".
    if (*info.operands) line += u' ' + QLatin1String(info.operands);
    return line + QStringLiteral(" [options]");
}
} // namespace

QString versionText()
{
    return kProgram + u' ' + platform::versionText();
}

QString generalHelp()
{
    QString h = QStringLiteral("Switch and watch relay boards and Wi-Fi IO modules on the local "
                               "network.\n\nUsage:\n");
    for (const CommandInfo &c : kCommands) {
        const QString usage = QLatin1String(c.words) + u' ' + QLatin1String(c.operands);
        // leftJustified pads but does not cut: the longest usage, relay's, has 44 characters, so a
        // longer one would push its summary out of line.
        h += QStringLiteral("  %1 %2 %3\n").arg(kProgram, usage.leftJustified(45), c.summary);
    }
    // The defaults in this text are typed by hand and must follow kDefaultTimeoutMs,
    // kDefaultBoardPort and kDefaultModulePort.
    h += QStringLiteral(
        "\nOptions (anywhere after the program name):\n"
        "  --json        output for programs (JSON)\n"
        "  --timeout MS  longest wait for one exchange with a device (default 2000)\n"
        "  --help        help (each command has its own: quessa-cli relay --help)\n"
        "  --version     the version\n"
        "Default ports: 23 for boards, 8899 for modules.\n"
        "Exit status: 0 done and confirmed, 1 refused, unanswered, not confirmed or "
        "interrupted, 2 wrong command line.\n");
    return h;
}

namespace
{
// One to maxDigits ASCII digits.
bool isDigits(QStringView s, qsizetype maxDigits)
{
    if (s.isEmpty() || s.size() > maxDigits) return false;
    return std::all_of(s.begin(), s.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}
} // namespace

bool parseEndpoint(const QString &text, quint16 defaultPort, Endpoint *out)
{
    // a.b.c.d or a.b.c.d:port, in ASCII digits. Read by hand: a regular expression here cost a
    // tenth of the whole run of a one-board command (compiling it for PCRE's JIT).
    const qsizetype colon = text.indexOf(u':');
    const QStringView address = QStringView(text).left(colon < 0 ? text.size() : colon);
    // Leading zeros are refused: QHostAddress would read 010.0.0.1 as octal, 8.0.0.1.
    const std::optional<quint32> ipv4 = discovery::parseIpv4(address.toString());
    if (!ipv4) return false;
    int port = defaultPort;
    if (colon >= 0) {
        const QStringView portText = QStringView(text).mid(colon + 1);
        // The digit test comes first because toInt would accept a sign or surrounding spaces. Five
        // digits still allow 99999, which the range then refuses.
        if (!isDigits(portText, 5) || !parseNumber(portText.toString(), 1, 65535, &port))
            return false;
    }
    // *out is written only here, once address and port have both passed.
    out->host = discovery::ipv4Text(*ipv4);
    out->port = quint16(port);
    return true;
}

// Works in order: find the command, parse the options, answer help and version, then check search
// options and operands. The result is built in a local Invocation and copied to *out only on
// success, and every false return has set *error.
bool parseCommandLine(const QStringList &arguments, Invocation *out, QString *error)
{
    Invocation inv;
    const QStringList words = commandWords(arguments);
    const CommandInfo *info = nullptr;
    if (!words.isEmpty()) {
        const QString one = words[0];
        const QString two = words.size() > 1 ? words[0] + u' ' + words[1] : QString();
        // At most one row can match: no row is just "io", and an empty second form equals no row's
        // words.
        for (const CommandInfo &c : kCommands)
            if (one == QLatin1String(c.words) || two == QLatin1String(c.words)) info = &c;
        if (!info) {
            *error = one == QLatin1String("io")
                         ? QStringLiteral("unknown io command '%1' (search, status, out, all)")
                               .arg(words.value(1))
                         : QStringLiteral("unknown command '%1'").arg(one);
            return false;
        }
    }

    QCommandLineParser p;
    // Makes -json mean --json instead of the bundled letters j, s, o and n.
    p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption json(QStringLiteral("json"), QStringLiteral("Output for programs."));
    const QCommandLineOption timeout(
        QStringLiteral("timeout"),
        QStringLiteral("Longest wait for one exchange with a device (default 2000); for a "
                       "search, how long it listens."),
        QStringLiteral("MS"));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("This help."));
    const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("The version."));
    const QCommandLineOption target(
        QStringLiteral("target"),
        QStringLiteral("Where the search goes (repeatable); default 255.255.255.255 for boards, "
                       "the own subnet's .255 for modules."),
        QStringLiteral("ADDRESS"));
    const QCommandLineOption to(
        QStringLiteral("to"),
        QStringLiteral("Search an IPv4 address or a range up to /22 (192.168.5.0/24) by unicast, "
                       "one datagram per millisecond, for devices behind a router; the time-out "
                       "counts from the last datagram."),
        QStringLiteral("ADDR|CIDR"));
    const QCommandLineOption searchPort(QStringLiteral("search-port"),
                                        QStringLiteral("The devices' search port (1901, 48899)."),
                                        QStringLiteral("N"));
    const QCommandLineOption localPort(
        QStringLiteral("local-port"),
        QStringLiteral("The port the search leaves from (1901, 48899; a free one when taken)."),
        QStringLiteral("N"));
    p.addOptions({json, timeout, help, version});
    if (info && info->search) p.addOptions({target, to, searchPort, localPort});
    // parse() skips the first entry as the program name, hence the one put in front. Unlike
    // process(), it returns on an error instead of ending the program.
    if (!p.parse(QStringList{kProgram} + arguments)) {
        *error = p.errorText();
        return false;
    }
    inv.json = p.isSet(json);
    inv.help = p.isSet(help);
    inv.version = p.isSet(version);
    // Section 2 onward drops the parser's own usage line and the blank line after it, which the
    // command's usage and summary replace.
    inv.helpText = info ? QStringLiteral("Usage: %1\n%2\n\n").arg(usageLine(*info), info->summary) +
                              p.helpText().section(u'\n', 2)
                        : generalHelp();
    // Checked before help is answered, so a bad time-out is an error even beside --help.
    if (p.isSet(timeout) && !parseNumber(p.value(timeout), 1, kMaxTimeoutMs, &inv.timeoutMs)) {
        *error = QStringLiteral("--timeout takes milliseconds from 1 to %1: '%2'")
                     .arg(kMaxTimeoutMs)
                     .arg(p.value(timeout));
        return false;
    }
    // Leaves before any operand is looked at, so "relay --help" needs no host. Having no command
    // also ends here, so info is not null below.
    if (inv.help || inv.version || !info) {
        inv.command = info ? info->command : Command::None;
        if (!info && !inv.help && !inv.version) {
            *error = QStringLiteral("no command given (quessa-cli --help lists them)");
            return false;
        }
        *out = inv;
        return true;
    }
    inv.command = info->command;
    if (info->search) {
        inv.targets = p.values(target);
        for (const QString &t : std::as_const(inv.targets)) {
            Endpoint e;
            // The endpoint is thrown away and port 1 is only a filler for the default. The colon
            // test refuses a port here, since --search-port sets it for all targets.
            if (!parseEndpoint(t, 1, &e) || t.contains(u':')) {
                *error = QStringLiteral("not an IPv4 address: '%1'").arg(t);
                return false;
            }
        }
        if (p.isSet(to)) {
            if (p.isSet(target) || p.values(to).size() > 1) {
                *error = QStringLiteral("give one --to, and no --target beside it");
                return false;
            }
            const discovery::SearchAddressInput range = discovery::parseSearchAddress(p.value(to));
            if (!range.range) {
                *error = QStringLiteral("--to: %1: '%2'")
                             .arg(discovery::searchAddressErrorText(range.error), p.value(to));
                return false;
            }
            inv.rangeText = range.range->text();
            for (const discovery::SearchTarget &t : discovery::rangeTargets(*range.range, 0))
                inv.rangeHosts << t.host;
        }
        if (p.isSet(searchPort) && !parseNumber(p.value(searchPort), 1, 65535, &inv.searchPort)) {
            *error = QStringLiteral("not a port: '%1'").arg(p.value(searchPort));
            return false;
        }
        if (p.isSet(localPort) && !parseNumber(p.value(localPort), 0, 65535, &inv.localPort)) {
            *error = QStringLiteral("not a port: '%1'").arg(p.value(localPort));
            return false;
        }
        // 0 is a value the user may give and the runner passes on, so "not given" needs a negative
        // one.
        if (!p.isSet(localPort)) inv.localPort = -1; // the command's default
    }

    // Operands: what follows the command words.
    QStringList operands = p.positionalArguments();
    // Spaces plus one is the number of command words: "io out" drops two. Options are already gone
    // from the positional arguments, so the command words come first wherever the options stood.
    operands.remove(0, QString::fromLatin1(info->words).count(u' ') + 1);
    const bool io = QLatin1String(info->words).startsWith(QLatin1String("io "));
    const quint16 defaultPort = io ? kDefaultModulePort : kDefaultBoardPort;
    const auto wrongCount = [&] {
        *error = QStringLiteral("wrong number of arguments; usage: %1").arg(usageLine(*info));
        return false;
    };
    // The caller must have checked the operand count first, as operands[i] is read without a test.
    const auto endpointAt = [&](int i) {
        Endpoint e;
        if (!parseEndpoint(operands[i], defaultPort, &e)) {
            *error = QStringLiteral("not an IPv4 address[:port]: '%1'").arg(operands[i]);
            return false;
        }
        inv.endpoints.append(e);
        return true;
    };
    // The comparison is exact, so "ON" is refused.
    const auto actionAt = [&](int i, const QStringList &allowed) {
        if (!allowed.contains(operands[i])) {
            *error = QStringLiteral("'%1' is not one of %2").arg(operands[i], allowed.join(u'|'));
            return false;
        }
        inv.action = operands[i];
        return true;
    };

    switch (inv.command) {
    case Command::Search:
    case Command::IoSearch:
        if (!operands.isEmpty()) return wrongCount();
        break;
    case Command::Status:
    case Command::Watch:
        if (operands.isEmpty()) return wrongCount();
        // Stops at the first bad host. A host given twice stays in the list twice.
        for (int i = 0; i < operands.size(); ++i)
            if (!endpointAt(i)) return false;
        break;
    case Command::IoStatus:
        if (operands.size() != 1) return wrongCount();
        if (!endpointAt(0)) return false;
        break;
    case Command::Relay:
    case Command::IoOut: {
        const bool relay = inv.command == Command::Relay;
        const bool pulse = relay && operands.size() >= 3 && operands[2] == QLatin1String("pulse");
        if (operands.size() != (pulse ? 4 : 3)) return wrongCount();
        if (!endpointAt(0)) return false;
        const int max = relay ? 12 : 5;
        if (!parseNumber(operands[1], 1, max, &inv.number)) {
            *error = QStringLiteral("%1 must be 1..%2: '%3'")
                         .arg(relay ? QStringLiteral("relay") : QStringLiteral("output"))
                         .arg(max)
                         .arg(operands[1]);
            return false;
        }
        if (!actionAt(2, relay ? QStringList{"on", "off", "toggle", "pulse"}
                               : QStringList{"on", "off"}))
            return false;
        // At most 86,400,000 ms; the runner adds this to the time-out in an int, and even both
        // maxima together, 90,000,000, fit.
        if (pulse && !parseNumber(operands[3], 0, kMaxPulseMs, &inv.pulseMs)) {
            *error = QStringLiteral("pulse takes milliseconds from 0 to %1: '%2'")
                         .arg(kMaxPulseMs)
                         .arg(operands[3]);
            return false;
        }
        break;
    }
    case Command::All:
    case Command::IoAll:
    case Command::Bypass:
        if (operands.size() != 2) return wrongCount();
        if (!endpointAt(0)) return false;
        if (!actionAt(1, inv.command == Command::Bypass ? QStringList{"on", "off", "toggle"}
                                                        : QStringList{"on", "off"}))
            return false;
        break;
    // Not reached from the table, where no row carries None; a line without a command has returned
    // earlier.
    case Command::None:
        break;
    }
    *out = inv;
    return true;
}

} // namespace cli
