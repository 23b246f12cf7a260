// What a bridge has put on the broker, as pure functions: the record of its devices that it keeps
// there (one retained message), and every retained topic a device can have, so that the next
// start clears what the bridge no longer has.
#pragma once

#include "BridgeConfig.h"
#include "Topics.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace bridge
{

struct RecordedDevice {
    QString id;
    DeviceKind kind = DeviceKind::Board;
    bool fixed = false; // from a [board:ID] or [module:ID] section, else found by a search
    int relayCount = 0; // boards: the count its topics were published for; 0 not known
    QString mac;        // "02:00:00:0a:0b:0c", empty when not known
    friend bool operator==(const RecordedDevice &, const RecordedDevice &) = default;
};

struct PublishedRecord {
    QString discoveryPrefix; // where the discovery configs went; empty: none were published
    QList<RecordedDevice> devices;
    QStringList scenes; // the scenes announced to Home Assistant, by name
    friend bool operator==(const PublishedRecord &, const PublishedRecord &) = default;
};

// The record as its retained payload (compact JSON), and back. The payload comes from the broker,
// where anyone may have written it: whatever is not a record as written here gives nothing, and
// entries with an ID that is not a device ID are left out.
QByteArray recordPayload(const PublishedRecord &record);
std::optional<PublishedRecord> readRecord(const QByteArray &payload);

// Every retained topic the bridge may publish for a device: its state topics and, with a
// discovery prefix, its discovery configs; a board's relays up to relayCount (at most 12).
QStringList deviceRetainedTopics(const Topics &topics, const QString &discoveryPrefix,
                                 const RecordedDevice &device);

} // namespace bridge
