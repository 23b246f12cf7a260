// Topic names, device IDs and command reading.
#include "Topics.h"

#include "BridgeConfig.h"

namespace bridge
{

// Builds the topic names under the base and reads commands back out of them. A relay, output or
// bypass command topic is the state topic plus "/set", and commandFilters() covers these shapes
// for readCommandTopic() to take apart into ID, target and number. readCommandWord() and
// commandWordText() translate the payload. deviceIdFor() makes an ID that fits one topic level,
// with underscores for dots, and adds the port only when it is not the usual one, so that devices
// sharing an address stay apart.
QString deviceIdFor(const QHostAddress &address, quint16 port, quint16 usualPort)
{
    QString id = address.toString().replace(QLatin1Char('.'), QLatin1Char('_'));
    if (port != usualPort) id += QStringLiteral("_%1").arg(port);
    return id;
}

QString Topics::bridgeStatus() const
{
    return m_base + QStringLiteral("/bridge/status");
}
QString Topics::bridgePing() const
{
    return m_base + QStringLiteral("/bridge/ping");
}
QString Topics::bridgePong() const
{
    return m_base + QStringLiteral("/bridge/pong");
}
QString Topics::bridgeRecord() const
{
    return m_base + QStringLiteral("/bridge/devices");
}
QString Topics::sceneSet() const
{
    return m_base + QStringLiteral("/bridge/scene/set");
}
QString Topics::status(const QString &id) const
{
    // The two-string arg() fills both places in one pass, so a "%2" inside the base is not
    // replaced by the ID.
    return QStringLiteral("%1/%2/status").arg(m_base, id);
}
QString Topics::info(const QString &id) const
{
    return QStringLiteral("%1/%2/info").arg(m_base, id);
}
QString Topics::relay(const QString &id, int n) const
{
    return QStringLiteral("%1/%2/relay/%3").arg(m_base, id).arg(n);
}
QString Topics::relaySet(const QString &id, int n) const
{
    return relay(id, n) + QStringLiteral("/set");
}
QString Topics::allSet(const QString &id) const
{
    return QStringLiteral("%1/%2/all/set").arg(m_base, id);
}
QString Topics::bypass(const QString &id) const
{
    return QStringLiteral("%1/%2/bypass").arg(m_base, id);
}
QString Topics::bypassSet(const QString &id) const
{
    return bypass(id) + QStringLiteral("/set");
}
QString Topics::voltage(const QString &id) const
{
    return QStringLiteral("%1/%2/voltage").arg(m_base, id);
}
QString Topics::output(const QString &id, int n) const
{
    return QStringLiteral("%1/%2/output/%3").arg(m_base, id).arg(n);
}
QString Topics::outputSet(const QString &id, int n) const
{
    return output(id, n) + QStringLiteral("/set");
}
QString Topics::input(const QString &id, int n) const
{
    return QStringLiteral("%1/%2/input/%3").arg(m_base, id).arg(n);
}
QStringList Topics::commandFilters() const
{
    // Each "+" matches exactly one level: the first filter takes <ID>/all/set and <ID>/bypass/set,
    // the second <ID>/relay/3/set. The first also matches sceneSet(), which readCommandTopic()
    // turns down because "scene" is not a target.
    return {m_base + QStringLiteral("/+/+/set"), m_base + QStringLiteral("/+/+/+/set")};
}

std::optional<CommandTopic> readCommandTopic(const QString &base, const QString &topic)
{
    // The slash belongs to the prefix, so that a base of "home" does not accept topics under
    // "home2".
    const QString prefix = base + QLatin1Char('/');
    if (!topic.startsWith(prefix) || !topic.endsWith(QStringLiteral("/set"))) return std::nullopt;
    // The closing "set" stays in as the last part, so <ID>/bypass/set gives three parts and
    // <ID>/relay/3/set four. The size is tested first because parts[0] and parts[1] are read
    // without a further check.
    const QStringList parts = topic.mid(prefix.size()).split(QLatin1Char('/'));
    // <ID>/<what>[/<N>]/set
    if (parts.size() < 3 || !isValidDeviceId(parts[0])) return std::nullopt;
    CommandTopic command;
    command.id = parts[0];
    const QString &what = parts[1];
    if (parts.size() == 3) {
        if (what == u"all")
            command.target = CommandTarget::All;
        else if (what == u"bypass")
            command.target = CommandTarget::Bypass;
        else
            return std::nullopt;
        return command;
    }
    if (parts.size() != 4) return std::nullopt;
    if (what == u"relay")
        command.target = CommandTarget::Relay;
    else if (what == u"output")
        command.target = CommandTarget::Output;
    else
        return std::nullopt;
    const QString &number = parts[2];
    bool ok = false;
    // A number too large for an int clears ok and is refused. No upper limit is applied otherwise:
    // "40" reads as 40, and whether the device has that relay or output is for the caller to
    // check.
    command.number = number.toInt(&ok);
    // Plain decimal only: "03", "+3" or " 3" name no relay.
    if (!ok || number.isEmpty() || number.front() == QLatin1Char('0') || !number.front().isDigit())
        return std::nullopt;
    return command;
}

std::optional<CommandWord> readCommandWord(const QByteArray &payload)
{
    // The whole payload must match: another letter case or a trailing newline makes it no command.
    if (payload == kOn) return CommandWord::On;
    if (payload == kOff) return CommandWord::Off;
    if (payload == kToggle) return CommandWord::Toggle;
    return std::nullopt;
}

QString commandWordText(CommandWord word)
{
    // With no default case, a compiler that warns about unhandled enum values points out a word
    // added without its text. The return below serves values outside the enum.
    switch (word) {
    case CommandWord::On:
        return QString::fromLatin1(kOn);
    case CommandWord::Off:
        return QString::fromLatin1(kOff);
    case CommandWord::Toggle:
        return QString::fromLatin1(kToggle);
    }
    return {};
}

} // namespace bridge
