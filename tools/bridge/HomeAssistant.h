// Home Assistant MQTT discovery configs for a board or a module, as pure functions: one retained
// JSON document per entity, with full key names, so that Home Assistant finds every relay,
// output and input by itself and shows it only as the device reports it.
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

// What discovery needs to know of one device.
struct DeviceDescription {
    DeviceKind kind = DeviceKind::Board;
    QString id;
    QString name;                     // shown as the device's name in Home Assistant
    QString address;                  // for the device's configuration page link
    std::optional<QString> swVersion; // the version number the device list shows
    int relayCount = 0;               // boards: relays 1..min(count, 12) get a switch
    bool hasBypass = false;           // boards: Bypass and voltage once the board reported each,
    bool hasVoltage = false;          // so that no entity waits for ever for its first state
    QStringList entityNames;          // relay names (boards) or output names (modules)
    QStringList inputNames;           // modules
};

struct RetainedMessage {
    QString topic;
    QByteArray payload;
    friend bool operator==(const RetainedMessage &, const RetainedMessage &) = default;
};

// <prefix>/<component>/<ID>_<what>/config
QString discoveryTopic(const QString &prefix, const QString &component, const QString &id,
                       const QString &what);

// Every discovery config of the device: boards one switch per relay, Bypass as a switch and the
// voltage as a sensor (each once reported); modules five output switches and two input binary
// sensors.
QList<RetainedMessage> discoveryConfigs(const Topics &topics, const QString &prefix,
                                        const DeviceDescription &device);

// The model text of the device block ("Relay board, 12 relays", "Wi-Fi IO module").
QString modelText(const DeviceDescription &device);

} // namespace bridge
