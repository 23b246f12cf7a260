// Building the discovery documents.
#include "HomeAssistant.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <tuple>

namespace bridge
{
namespace
{

// Alphabet of unique IDs: the base topic may hold '/', '-' or capitals.
QString idPart(const QString &text)
{
    QString out;
    // Lower-casing comes first, so capitals survive as letters; what is then no ASCII letter or
    // digit becomes '_', one for one. "Home/Quessa-1" gives "home_quessa_1". Different texts can
    // give the same result ("a-b" and "a/b").
    for (const QChar c : text.toLower())
        out += (c.isLetterOrNumber() && c.unicode() < 128) ? c : QLatin1Char('_');
    return out;
}

QJsonObject availabilityEntry(const QString &topic)
{
    return {{QStringLiteral("topic"), topic},
            {QStringLiteral("payload_available"), QString::fromLatin1(kOnline)},
            {QStringLiteral("payload_not_available"), QString::fromLatin1(kOffline)}};
}

// Collects the configs of one device in out. It holds references to the arguments of
// discoveryConfigs, so it must not outlive that call.
struct Builder {
    const Topics &topics;
    const QString &prefix;
    const DeviceDescription &device;
    QList<RetainedMessage> out;

    // Used for the device identifier and the unique IDs alike, so both fall back to the ID
    // together. Topics use device.id instead.
    QString identity() const { return device.identity.isEmpty() ? device.id : device.identity; }

    QJsonObject deviceBlock() const
    {
        QJsonObject block{
            {QStringLiteral("identifiers"),
             QJsonArray{idPart(topics.base()) + QLatin1Char('_') + identity()}},
            {QStringLiteral("name"), device.name},
            {QStringLiteral("manufacturer"), QString::fromLatin1(kManufacturer)},
            {QStringLiteral("model"), modelText(device)},
        };
        // Home Assistant joins devices that share a connection, so the key is left out while no
        // MAC is known, never written with an empty address.
        if (!device.mac.isEmpty()) {
            block.insert(QStringLiteral("connections"),
                         QJsonArray{QJsonArray{QStringLiteral("mac"), device.mac}});
        }
        if (device.swVersion) block.insert(QStringLiteral("sw_version"), *device.swVersion);
        if (!device.address.isEmpty())
            block.insert(QStringLiteral("configuration_url"),
                         QStringLiteral("http://") + device.address);
        return block;
    }

    // The keys every entity has; what: "relay_3", "bypass", ...
    QJsonObject entity(const QString &what, const QString &name, const QString &stateTopic) const
    {
        // With mode "all" an entity is available only while the bridge's status and the device's
        // own both say online. The unique ID for base "quessa", identity "0200000a0b0c" and what
        // "relay_3" is "quessa_0200000a0b0c_relay_3".
        return {
            {QStringLiteral("name"), name},
            {QStringLiteral("unique_id"),
             QStringLiteral("%1_%2_%3").arg(idPart(topics.base()), identity(), what)},
            {QStringLiteral("state_topic"), stateTopic},
            {QStringLiteral("availability"),
             QJsonArray{availabilityEntry(topics.bridgeStatus()),
                        availabilityEntry(topics.status(device.id))}},
            {QStringLiteral("availability_mode"), QStringLiteral("all")},
            {QStringLiteral("device"), deviceBlock()},
        };
    }

    void add(const QString &component, const QString &what, const QJsonObject &config)
    {
        // The topic is made from the ID and the unique ID from the identity, so a device whose ID
        // changes moves to new topics with its unique IDs kept. QJsonObject sorts its keys: an
        // unchanged config gives the same bytes, which MqttClient::publish recognises as already
        // kept.
        out.append({discoveryTopic(prefix, component, device.id, what),
                    QJsonDocument(config).toJson(QJsonDocument::Compact)});
    }

    // A command without a state: pressed, it sends payload.
    void addButton(const QString &what, const QString &name, const QString &command,
                   const char *payload)
    {
        QJsonObject config = entity(what, name, QString());
        // A button has no state, so the key that entity() put in for every kind of entity is taken
        // out again.
        config.remove(QStringLiteral("state_topic"));
        config.insert(QStringLiteral("command_topic"), command);
        config.insert(QStringLiteral("payload_press"), QString::fromLatin1(payload));
        add(QStringLiteral("button"), what, config);
    }

    void addSwitch(const QString &what, const QString &name, const QString &state,
                   const QString &command)
    {
        QJsonObject config = entity(what, name, state);
        config.insert(QStringLiteral("command_topic"), command);
        config.insert(QStringLiteral("payload_on"), QString::fromLatin1(kOn));
        config.insert(QStringLiteral("payload_off"), QString::fromLatin1(kOff));
        config.insert(QStringLiteral("state_on"), QString::fromLatin1(kOn));
        config.insert(QStringLiteral("state_off"), QString::fromLatin1(kOff));
        // The state topic shows only what the device reported, never the command.
        config.insert(QStringLiteral("optimistic"), false);
        add(QStringLiteral("switch"), what, config);
    }
};

QString nameOr(const QStringList &names, int index, const QString &fallback)
{
    // The index counts from 0 and must not be negative; callers pass n - 1. With names {"",
    // "Pump"}, relay 1 gets the fallback, relay 2 "Pump" and relay 3 the fallback.
    if (index < names.size() && !names[index].isEmpty()) return names[index];
    return fallback;
}

} // namespace

QString discoveryTopic(const QString &prefix, const QString &component, const QString &id,
                       const QString &what)
{
    // One arg call fills all four places at once, so a "%2" inside an ID stays as it is.
    return QStringLiteral("%1/%2/%3_%4/config").arg(prefix, component, id, what);
}

QString normalMac(const QString &text)
{
    QString hex = text.trimmed().toLower();
    // The back reference \1 demands the first separator, or none, between all later pairs:
    // "02:00-00:0a:0b:0c" is refused. The pairs add up to 2 + 2 + 4 * 2 = 12 digits.
    static const QRegularExpression form(
        QStringLiteral("^[0-9a-f]{2}([:-]?)[0-9a-f]{2}(\\1[0-9a-f]{2}){4}$"));
    if (!form.match(hex).hasMatch()) return {};
    hex.remove(QLatin1Char(':')).remove(QLatin1Char('-'));
    // Compared after the separators are gone, so one test covers every accepted way of writing
    // these addresses.
    if (hex == QStringLiteral("000000000000") || hex == QStringLiteral("ffffffffffff")) return {};
    QStringList pairs;
    for (int i = 0; i < hex.size(); i += 2)
        pairs.append(hex.mid(i, 2));
    return pairs.join(QLatin1Char(':'));
}

QString macIdentity(const QString &mac)
{
    // Only ':' is removed, so the MAC must already be in normalMac's form: "02:00:00:0a:0b:0c"
    // gives "0200000a0b0c".
    return QString(mac).remove(QLatin1Char(':'));
}

QString modelText(const DeviceDescription &device)
{
    if (device.kind == DeviceKind::Module) return QStringLiteral("Wi-Fi IO module");
    // The count is shown as given, while discoveryConfigs limits the relays it makes entities for.
    return device.relayCount == 1 ? QStringLiteral("Relay board, 1 relay")
                                  : QStringLiteral("Relay board, %1 relays").arg(device.relayCount);
}

QList<RetainedMessage> discoveryConfigs(const Topics &topics, const QString &prefix,
                                        const DeviceDescription &device)
{
    Builder b{topics, prefix, device, {}};
    const QString &id = device.id;
    if (device.kind == DeviceKind::Board) {
        // A count of 0 gives no relay entities, but the mode buttons below are still made.
        const int relays = std::min(device.relayCount, kBoardRelays);
        for (int n = 1; n <= relays; ++n) {
            // Button and switch share the unique ID of "relay_n" but have different topics, as the
            // component differs. When a relay changes kind, the old config must be removed before
            // the new one is published.
            if (device.pulseRelays.contains(n)) {
                b.addButton(QStringLiteral("relay_%1").arg(n),
                            nameOr(device.entityNames, n - 1, QStringLiteral("Relay %1").arg(n)),
                            topics.relaySet(id, n), kOn);
                continue;
            }
            b.addSwitch(QStringLiteral("relay_%1").arg(n),
                        nameOr(device.entityNames, n - 1, QStringLiteral("Relay %1").arg(n)),
                        topics.relay(id, n), topics.relaySet(id, n));
        }
        // The mode as two buttons from the start: a command needs no known state, and a board
        // reports its mode only in answer to a mode command. The switch shows it once reported.
        for (const auto &[what, name, payload] : {std::tuple{"mode_bypass", "Bypass mode", kOn},
                                                  {"mode_normal", "Normal mode", kOff}}) {
            b.addButton(QLatin1String(what), QLatin1String(name), topics.bypassSet(id), payload);
        }
        // The switch sends the same payloads to the same topic as the two buttons; its own object
        // ID, "bypass", lets all three exist side by side.
        if (device.hasBypass) {
            b.addSwitch(QStringLiteral("bypass"), QStringLiteral("Bypass"), topics.bypass(id),
                        topics.bypassSet(id));
        }
        if (device.hasVoltage) {
            QJsonObject voltage =
                b.entity(QStringLiteral("voltage"), QStringLiteral("Voltage"), topics.voltage(id));
            voltage.insert(QStringLiteral("device_class"), QStringLiteral("voltage"));
            voltage.insert(QStringLiteral("unit_of_measurement"), QStringLiteral("V"));
            // Home Assistant keeps long-term statistics for a measurement, which needs a plain
            // number as the state.
            voltage.insert(QStringLiteral("state_class"), QStringLiteral("measurement"));
            b.add(QStringLiteral("sensor"), QStringLiteral("voltage"), voltage);
        }
    } else {
        // A module's outputs and inputs are fixed in number; the relay count, pulse relays and
        // Bypass and voltage flags are not looked at here.
        for (int n = 1; n <= kModuleOutputs; ++n) {
            b.addSwitch(QStringLiteral("output_%1").arg(n),
                        nameOr(device.entityNames, n - 1, QStringLiteral("Output %1").arg(n)),
                        topics.output(id, n), topics.outputSet(id, n));
        }
        for (int n = 1; n <= kModuleInputs; ++n) {
            const QString what = QStringLiteral("input_%1").arg(n);
            QJsonObject input =
                b.entity(what, nameOr(device.inputNames, n - 1, QStringLiteral("Input %1").arg(n)),
                         topics.input(id, n));
            // For a binary sensor these are the payloads expected on the state topic; for a switch
            // the same keys are what it sends.
            input.insert(QStringLiteral("payload_on"), QString::fromLatin1(kOn));
            input.insert(QStringLiteral("payload_off"), QString::fromLatin1(kOff));
            b.add(QStringLiteral("binary_sensor"), what, input);
        }
    }
    return b.out;
}

QString sceneObjectId(const QString &name)
{
    QString slug;
    // Skipping empty parts joins runs of '_' and drops those at the ends: "Evening, late!" becomes
    // "evening_late".
    for (const QString &part : idPart(name).split(QLatin1Char('_'), Qt::SkipEmptyParts))
        slug += (slug.isEmpty() ? QString() : QStringLiteral("_")) + part;
    // The hash is taken of the name as written, before idPart, so "Evening" and "evening" differ.
    // A renamed scene therefore gets a new ID and topic.
    const QString hash = QString::fromLatin1(
        QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha1).toHex().left(8));
    // A name without ASCII letters or digits leaves no slug, and the hash alone is the ID.
    return slug.isEmpty() ? hash : slug + QLatin1Char('_') + hash;
}

QString sceneDiscoveryTopic(const Topics &topics, const QString &prefix, const QString &name)
{
    // A '/' in the base topic would add levels to the discovery topic, so "home/quessa" goes in as
    // "home_quessa".
    return discoveryTopic(prefix, QStringLiteral("scene"), idPart(topics.base()),
                          sceneObjectId(name));
}

RetainedMessage sceneConfig(const Topics &topics, const QString &prefix, const QString &name,
                            const ServiceDescription &service)
{
    const QString base = idPart(topics.base());
    // Every scene of one base topic carries the same identifier, which is how Home Assistant
    // groups them under one device.
    QJsonObject device{
        {QStringLiteral("identifiers"), QJsonArray{base + QStringLiteral("_bridge")}},
        {QStringLiteral("name"), service.name},
        {QStringLiteral("manufacturer"), QString::fromLatin1(kManufacturer)},
        {QStringLiteral("model"), QStringLiteral("Relay board service")},
    };
    if (!service.swVersion.isEmpty())
        device.insert(QStringLiteral("sw_version"), service.swVersion);
    // All scenes share one command topic, so the payload has to say which is meant: the name as
    // written, not the object ID. There is no state topic, as a scene is only activated.
    const QJsonObject config{
        {QStringLiteral("name"), name},
        {QStringLiteral("unique_id"), QStringLiteral("%1_scene_%2").arg(base, sceneObjectId(name))},
        {QStringLiteral("command_topic"), topics.sceneSet()},
        {QStringLiteral("payload_on"), name},
        {QStringLiteral("availability_topic"), topics.bridgeStatus()},
        {QStringLiteral("payload_available"), QString::fromLatin1(kOnline)},
        {QStringLiteral("payload_not_available"), QString::fromLatin1(kOffline)},
        {QStringLiteral("device"), device},
    };
    // The topic depends on the base topic, prefix and name alone, so a scene's config can be
    // removed without its description.
    return {sceneDiscoveryTopic(topics, prefix, name),
            QJsonDocument(config).toJson(QJsonDocument::Compact)};
}

} // namespace bridge
