// The bridge's configuration file: one INI text with [mqtt], [bridge] and fixed devices, every
// key with a default. Reading is pure over text, so every error case is a table row in a test.
#pragma once

#include "ScheduleConfig.h"
#include "core/Interlocks.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace bridge
{

inline constexpr char kDefaultConfigPath[] = "/etc/quessa/bridge.conf";

enum class MqttProtocol { V311, V5 };

struct MqttSettings {
    QString host = QStringLiteral("localhost"); // empty: no MQTT, the web panel alone
    quint16 port = 1883;                        // 8883 when tls_ca is set and no port is given
    MqttProtocol protocol = MqttProtocol::V311;
    QString username;
    QString passwordFile;
    int passwordFileLine = 0; // where password_file is set, for messages
    QByteArray password;      // the file's first line; never logged
    QString tlsCa;            // as configured; loadConfig makes it the path to the file
    int tlsCaLine = 0;
    QString clientId; // empty: defaultClientId() (loadConfig fills it in)
    int keepAliveSeconds = 60;
    QString baseTopic = QStringLiteral("quessa");
    QString discoveryPrefix = QStringLiteral("homeassistant");
    bool discovery = true; // publish Home Assistant discovery configs
    bool enabled() const { return !host.isEmpty(); }
    friend bool operator==(const MqttSettings &, const MqttSettings &) = default;
};

// One entry of search_to: an address or a CIDR range (first address and prefix length).
struct SearchRange {
    QHostAddress network;
    int prefixLength = 32;
    friend bool operator==(const SearchRange &, const SearchRange &) = default;
};
inline constexpr int kWidestSearchPrefix = 22; // at most 1024 addresses in one range

// The addresses a search goes to: search_to's addresses and ranges, each range as its host
// addresses (without the network and broadcast addresses of ranges up to /30), each once.
QStringList searchTargets(const QList<SearchRange> &ranges);

struct BridgeSettings {
    int searchIntervalSeconds = 300; // 0: no search, fixed devices only
    int searchTimeoutMs = 2000;
    QList<SearchRange> searchTo; // empty: the broadcast search
    int pollIntervalMs = 1000;
    int commandTimeoutMs = 2000; // one exchange of a /set command with a device
    // A device that went down shows offline on MQTT only once it has stayed down this long, so
    // that a flaky link does not make its entities flap.
    int offlineDelayMs = 5000;
    quint16 searchPort = 1901; // board search
    quint16 boardPort = 23;    // boards found by the search
    quint16 moduleSearchPort = 48899;
    quint16 modulePort = 8899; // modules found by the search
    friend bool operator==(const BridgeSettings &, const BridgeSettings &) = default;
};

// [web]: the panel and the JSON API.
struct WebSettings {
    QString listen = QStringLiteral("127.0.0.1:8080"); // as written; empty: no panel
    QHostAddress address{QHostAddress::LocalHost};
    quint16 port = 8080; // 0: any free port (the log names it)
    int listenLine = 0;
    // The accounts (logins are on as soon as it holds one), made by quessa-bridge --add-user.
    QString users = QStringLiteral("/etc/quessa/users");
    // auto: a self-signed pair made at the first start under stateDirectory, or the user's own
    // certificate and key when both are given; off: plain HTTP, loopback only.
    bool tls = true;
    int tlsLine = 0;
    QString certificate; // PEM chain, the server's first
    QString key;
    int certificateLine = 0;
    // Where the generated pair is kept: $STATE_DIRECTORY under systemd, else /var/lib/quessa.
    QString stateDirectory;
    // A login ends after this long unused, and this long after it began, whatever the use.
    int sessionIdleSeconds = 12 * 3600;
    int sessionLifetimeSeconds = 7 * 24 * 3600;
    // How long the state database keeps each change of a relay and the voltage (0 to 3660; 0:
    // none kept, the cards still say since when and who while the service runs).
    int historyDays = 30;
    bool enabled() const { return !listen.isEmpty(); }
    friend bool operator==(const WebSettings &, const WebSettings &) = default;
};

// Why the panel may not listen where [web] says, or empty. Relay control is open to whoever
// reaches the port, so off loopback it must be behind TLS (and logins, checked at start).
QString webListenRefusal(const WebSettings &web);

enum class DeviceKind { Board, Module };

// A [board:ID] or [module:ID] section: a device the search cannot reach.
struct FixedDevice {
    DeviceKind kind = DeviceKind::Board;
    QString id;
    QHostAddress address;
    quint16 port = 0;
    QString name;
    QStringList relayNames;   // boards: names of relays 1..12, empty = default
    QStringList outputNames;  // modules: outputs 1..5
    QStringList inputNames;   // modules: inputs 1..2
    QList<int> lockedRelays;  // boards: shown on the web panel, never switched from it
    QList<int> confirmRelays; // boards: the panel asks before switching them
    // Boards: relay -> switched off this long (ms) after the service sees it on, whoever
    // switched it on (max_on = 2:2h, 5:90min).
    QHash<int, qint64> maxOnRelays;
    // Boards: relay -> a pulse of this many ms is all it does (pulse = 4:1000): a gate opener.
    QHash<int, int> pulseRelays;
    // Boards: relays that differ from the last confirmed state when the board comes back are
    // set back (restore = last); off by default.
    bool restoreLast = false;
    int line = 0; // where the section starts, for messages
};

// One step of a scene: relay or output `number` of `device` on or off.
struct SceneStep {
    QString device;
    int number = 0;
    bool on = false;
    friend bool operator==(const SceneStep &, const SceneStep &) = default;
};

// A [scene:NAME] section: set = hall:1 on, garden:3 off.
struct SceneConfig {
    QString name;
    QList<SceneStep> steps;
    friend bool operator==(const SceneConfig &, const SceneConfig &) = default;
};

struct Config {
    MqttSettings mqtt;
    BridgeSettings bridge;
    WebSettings web;
    schedule::ScheduleSettings schedule; // [schedule], read by the schedule engine's own keys
    QList<FixedDevice> devices;
    QList<schedule::Rule> rules;            // [schedule:NAME], in the order written
    QList<SceneConfig> scenes;              // [scene:NAME]
    QList<core::InterlockGroup> interlocks; // [interlock:NAME]
};

struct ConfigError {
    int line = 0; // 0: the file as a whole
    QString message;
};

struct ConfigResult {
    std::optional<Config> config;
    ConfigError error;
};

// Reads the text of a config file. The password file, if one is named, is read afterwards by
// readPasswordFile. Unknown sections and keys are errors, so a typo never passes unnoticed.
ConfigResult parseConfig(const QString &text);

// SIGHUP reads the file again and applies what a running bridge can take: the names of fixed
// devices and of their relays, outputs and inputs, and which relays are locked or confirmed.
// What else changed takes a restart: this gives it, one item per section or device that differs
// ("[mqtt]", "[board:hall] address or port"), empty when nothing does.
QStringList changesNeedingRestart(const Config &running, const Config &next);

// "FILE:LINE: message" (or "FILE: message"), the one line the bridge prints before it stops.
QString formatConfigError(const QString &fileName, const ConfigError &error);

// Loads path and the password file it names. explicitPath: the user named the file, so a
// missing file is an error; the default path may be missing (every key has a default).
// On failure returns nothing and sets *error to the one line to print.
std::optional<Config> loadConfig(const QString &path, bool explicitPath, QString *error);

// Where a file named in the config (password_file, tls_ca) is: an absolute name as it is; a
// relative one in systemd's credentials folder when the service runs with one
// ($CREDENTIALS_DIRECTORY), else beside the config file (never in the working folder, which is
// / under systemd).
QString configuredFilePath(const QString &name, const QString &configPath);

// Why the TLS library cannot load a CA file as the MQTT client will load it; empty when it can.
QString caFileProblem(const QString &path);

// The client ID of a bridge whose config names none: "quessa-bridge-<host>-<8 hex digits>", the
// digits from the base topic and the config file's path. Two bridges on one host (the service
// and one run by hand with another config) then never share one, which would have the broker
// drop each whenever the other connects; the same config gives the same ID at every start.
QString defaultClientId(const QString &hostName, const QString &baseTopic,
                        const QString &configPath);

// Text of the first line of a password file, without its line end.
QByteArray passwordFromFileText(const QByteArray &text);

// ID of a section or of a found device: lower-case letters, digits and '_' only.
bool isValidDeviceId(const QString &id);

// IDs a device may not have because the bridge's own topics use them: "bridge" (<base>/bridge/
// status, ping, pong, devices). A board of that ID would publish over the bridge's status, and
// its going down would make every entity of every device unavailable.
bool isReservedDeviceId(const QString &id);

// [mqtt] host: an IPv4 or IPv6 address, or a host name of letters, digits, '-' and '.'.
bool isValidHostName(const QString &host);

} // namespace bridge
