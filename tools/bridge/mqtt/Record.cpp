// The record of published devices and the retained topics of a device.
#include "Record.h"

#include "HomeAssistant.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace bridge
{
namespace
{

// Turns the record of devices and scenes into compact JSON and back, and lists the retained topics
// a recorded device may occupy. recordPayload() and readRecord() share the key names, the kind
// words and this version number, so a change to one must be made in the other.
// deviceRetainedTopics() works from a RecordedDevice alone, so topics can be named for a device
// that is known only from the record.
constexpr int kRecordVersion = 1;

// readRecord() accepts just these two words and skips an entry with another one.
QString kindText(DeviceKind kind)
{
    return kind == DeviceKind::Board ? QStringLiteral("board") : QStringLiteral("module");
}

} // namespace

QByteArray recordPayload(const PublishedRecord &record)
{
    QJsonArray devices;
    for (const RecordedDevice &d : record.devices) {
        QJsonObject entry{{QStringLiteral("id"), d.id},
                          {QStringLiteral("kind"), kindText(d.kind)},
                          {QStringLiteral("fixed"), d.fixed}};
        // A module's count is left out and reads back as 0.
        if (d.kind == DeviceKind::Board) entry.insert(QStringLiteral("relay_count"), d.relayCount);
        if (!d.mac.isEmpty()) entry.insert(QStringLiteral("mac"), d.mac);
        devices.append(entry);
    }
    // An empty prefix is written as JSON null. readRecord() gets an empty string back from it,
    // because toString() gives one for a value that is not a string.
    QJsonObject root{
        {QStringLiteral("version"), kRecordVersion},
        {QStringLiteral("discovery_prefix"),
         record.discoveryPrefix.isEmpty() ? QJsonValue() : QJsonValue(record.discoveryPrefix)},
        {QStringLiteral("devices"), devices},
    };
    if (!record.scenes.isEmpty())
        root.insert(QStringLiteral("scenes"), QJsonArray::fromStringList(record.scenes));
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

std::optional<PublishedRecord> readRecord(const QByteArray &payload)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject root = doc.object();
    // A missing or non-numeric version reads as 0 and so fails this test too. The devices array
    // must be present, though it may be empty.
    if (root.value(QStringLiteral("version")).toInt() != kRecordVersion ||
        !root.value(QStringLiteral("devices")).isArray())
        return std::nullopt;
    PublishedRecord record;
    record.discoveryPrefix = root.value(QStringLiteral("discovery_prefix")).toString();
    // A bad entry costs only itself, not the whole record. One that is not an object becomes an
    // empty object, has no kind and is skipped below.
    for (const QJsonValue &value : root.value(QStringLiteral("devices")).toArray()) {
        const QJsonObject entry = value.toObject();
        RecordedDevice d;
        d.id = entry.value(QStringLiteral("id")).toString();
        const QString kind = entry.value(QStringLiteral("kind")).toString();
        if (!isValidDeviceId(d.id) || (kind != u"board" && kind != u"module")) continue;
        d.kind = kind == u"board" ? DeviceKind::Board : DeviceKind::Module;
        d.fixed = entry.value(QStringLiteral("fixed")).toBool();
        // A missing count reads as 0, a negative one is raised to 0 and a large one is cut to
        // kBoardRelays, so the payload cannot make the topic list grow without limit.
        d.relayCount =
            std::clamp(entry.value(QStringLiteral("relay_count")).toInt(), 0, kBoardRelays);
        d.mac = normalMac(entry.value(QStringLiteral("mac")).toString());
        record.devices.append(d);
    }
    // The key is absent when no scenes were written. That gives an empty array here, and the list
    // stays empty.
    for (const QJsonValue &value : root.value(QStringLiteral("scenes")).toArray())
        if (value.isString() && !value.toString().isEmpty()) record.scenes.append(value.toString());
    return record;
}

QStringList deviceRetainedTopics(const Topics &topics, const QString &discoveryPrefix,
                                 const RecordedDevice &device)
{
    const QString &id = device.id;
    QStringList out{topics.status(id), topics.info(id)};
    // The discovery configs of every entity the device may have, as discoveryConfigs() names
    // them: a description with all of them announced.
    DeviceDescription all;
    all.kind = device.kind;
    all.id = id;
    if (device.kind == DeviceKind::Board) {
        // Clamped again because the device need not have come from readRecord(). Relays count from
        // 1: a count of 4 gives relays 1 to 4, and 0 gives no relay topics.
        const int relays = std::clamp(device.relayCount, 0, kBoardRelays);
        for (int n = 1; n <= relays; ++n)
            out.append(topics.relay(id, n));
        out.append({topics.bypass(id), topics.voltage(id)});
        all.relayCount = relays;
        // Set whatever the board really has, since the record does not keep it; the list may
        // therefore name topics that were never published.
        all.hasBypass = true;
        all.hasVoltage = true;
    } else {
        for (int n = 1; n <= kModuleOutputs; ++n)
            out.append(topics.output(id, n));
        for (int n = 1; n <= kModuleInputs; ++n)
            out.append(topics.input(id, n));
    }
    if (!discoveryPrefix.isEmpty()) {
        for (const RetainedMessage &config : discoveryConfigs(topics, discoveryPrefix, all))
            out.append(config.topic);
    }
    return out;
}

} // namespace bridge
