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
    QString name;    // shown as the device's name in Home Assistant
    QString address; // for the device's configuration page link
    QString mac;     // "02:00:00:0a:0b:0c" when known: a connection of the device
    // What unique IDs and the device identifier are made of: the MAC (as 12 hex digits) for a
    // found device, which keeps it when the device gets another address; else the ID, as for a
    // device of the config. Empty: the ID.
    QString identity;
    std::optional<QString> swVersion; // the version number the device list shows
    int relayCount = 0;               // boards: relays 1..min(count, 12) get a switch
    bool hasBypass = false;           // boards: Bypass and voltage once the board reported each,
    bool hasVoltage = false;          // so that no entity waits for ever for its first state
    QStringList entityNames;          // relay names (boards) or output names (modules)
    QList<int> pulseRelays;           // boards: relays that only pulse get a button, no switch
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

// Every discovery config of the device: boards one switch per relay (a button for a pulse
// relay, pressed: ON, which the service makes that relay's pulse), the mode as two buttons
// (Bypass, Normal) from the start, Bypass as a switch and the voltage as a sensor (each once
// reported); modules five output switches and two input binary
// sensors.
QList<RetainedMessage> discoveryConfigs(const Topics &topics, const QString &prefix,
                                        const DeviceDescription &device);

// The device block's manufacturer: the bridge's, as the devices do not say theirs.
inline constexpr char kManufacturer[] = "Quessa";

// A MAC as Home Assistant writes it ("02:00:00:0a:0b:0c") from twelve hex digits, with or
// without ':' or '-' between pairs; empty for anything else and for the all-zero and all-FF
// addresses.
QString normalMac(const QString &text);

// The identity of a found device with a MAC: its twelve hex digits.
QString macIdentity(const QString &mac);

// The model text of the device block ("Relay board, 12 relays", "Wi-Fi IO module").
QString modelText(const DeviceDescription &device);

// The service itself as a Home Assistant device: the one its own entities (the scenes) belong
// to, available while the service's own status says online.
struct ServiceDescription {
    QString name;      // "Quessa bridge (quessa)"
    QString swVersion; // empty: not said
};

// A scene's part of its discovery topic and unique ID: its name in the ID alphabet and 8 hex
// digits of the name's SHA-1, so names that read alike ("Evening", "evening!", two names in
// another script) never share an entity.
QString sceneObjectId(const QString &name);

// <prefix>/scene/<base>_<object ID>/config: the base topic's part keeps the scenes of two
// bridges on one broker apart.
QString sceneDiscoveryTopic(const Topics &topics, const QString &prefix, const QString &name);

// A scene as a Home Assistant scene entity: activated, it publishes the scene's name to
// <base>/bridge/scene/set.
RetainedMessage sceneConfig(const Topics &topics, const QString &prefix, const QString &name,
                            const ServiceDescription &service);

} // namespace bridge
