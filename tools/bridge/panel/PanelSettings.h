// What the page sets for a device (names, relay rules, pulse and auto-off) and the shared layout
// of groups, as pure functions over JSON: reading and checking what a browser sends, and the
// settings in effect once the page's values are laid over the config file's. The page's value
// wins, key by key; a key the page never set keeps the config file's.
#pragma once

#include "BridgeConfig.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace panel
{

// Longest name of a device, relay, output or input set in the page.
inline constexpr int kMaxNameLength = 64;
inline constexpr int kBoardRelays = 12;
inline constexpr int kModuleOutputs = 5;
inline constexpr int kModuleInputs = 2;
// A relay pulsed from its tile: 1 ms to 60 s. Auto-off: 1 s to 24 h.
inline constexpr int kMaxPulseMs = 60000;
inline constexpr qint64 kMinMaxOnMs = 1000;
inline constexpr qint64 kMaxMaxOnMs = 24LL * 3600 * 1000;

// The page's values for one device; a field not set leaves the config file's.
struct DeviceSettings {
    std::optional<QString> name;
    std::optional<QStringList> relayNames; // one per relay, "" for the default name
    std::optional<QStringList> outputNames;
    std::optional<QStringList> inputNames;
    std::optional<QList<int>> locked;
    std::optional<QList<int>> confirm;
    std::optional<QHash<int, int>> pulseMs;    // relay -> pulse time
    std::optional<QHash<int, qint64>> maxOnMs; // relay -> switched off after this long on
    bool isEmpty() const;
    friend bool operator==(const DeviceSettings &, const DeviceSettings &) = default;
};

struct SettingsResult {
    std::optional<DeviceSettings> settings;
    QString error; // one sentence
};

// {"name": "...", "relay_names": [...], "output_names": [...], "input_names": [...],
//  "locked": [3], "confirm": [1, 2], "pulse_ms": {"2": 500}, "max_on_ms": {"4": 600000}}:
// every key optional, nothing else; null for a key takes the config file's value back.
SettingsResult parseSettings(const QJsonObject &o, bridge::DeviceKind kind);
QJsonObject settingsJson(const DeviceSettings &settings);

// A device's settings as the service runs them.
struct Effective {
    QString name;
    QStringList relayNames;
    QStringList outputNames;
    QStringList inputNames;
    QList<int> locked;
    QList<int> confirm;
    QHash<int, int> pulseMs;
    QHash<int, qint64> maxOnMs;
    friend bool operator==(const Effective &, const Effective &) = default;
};

// The config section's values (none for a found device) with the page's laid over them.
Effective effective(const bridge::FixedDevice *config, const DeviceSettings &page);

// The layout every browser shares:
// {"groups": [{"name": "Garden", "items": ["pump:relay:1", "hall:output:2"]}, ...],
//  "favourites": ["pump:relay:1"], "hidden": ["hall:relay:12"]}
// Groups in the order shown, items in order; favourites come first on the page.
inline constexpr int kMaxGroups = 64;
inline constexpr int kMaxItems = 512; // in one group, the favourites, or the hidden
struct LayoutResult {
    std::optional<QJsonObject> layout; // as checked, with nothing but the keys above
    QString error;
};
LayoutResult parseLayout(const QJsonObject &o);

// A found device adopted by an operator: {"name": "Greenhouse", "group": "Garden"}, the name
// required, the group optional (made when no group has that name yet).
struct Adoption {
    QString name;
    QString group; // empty: in no group
};
struct AdoptionResult {
    std::optional<Adoption> adoption;
    QString error;
};
AdoptionResult parseAdoption(const QJsonObject &o);
// The layout with `items` at the end of the group called `group` (a new group at the end when
// there is none), each item once. Checked again by parseLayout: the limits hold.
LayoutResult withAdopted(const QJsonObject &layout, const QString &group, const QStringList &items);

} // namespace panel
