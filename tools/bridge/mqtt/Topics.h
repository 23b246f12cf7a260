// The bridge's MQTT topic layout and payload words, as pure functions: the names of every state
// and command topic, device IDs from addresses, and the reading of an incoming command.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <optional>

namespace bridge
{

// Payload words.
inline constexpr char kOnline[] = "online";
inline constexpr char kOffline[] = "offline";
inline constexpr char kOn[] = "ON";
inline constexpr char kOff[] = "OFF";
inline constexpr char kToggle[] = "TOGGLE";

inline constexpr int kBoardRelays = 12;  // relay topics 1..12 at most
inline constexpr int kModuleOutputs = 5; // output topics 1..5
inline constexpr int kModuleInputs = 2;  // input topics 1..2

// "10.10.100.12" -> "10_10_100_12"; a port other than the kind's usual one is appended
// ("127_0_0_2_2300"), so two devices behind one address get two IDs.
QString deviceIdFor(const QHostAddress &address, quint16 port, quint16 usualPort);

// Every topic of one bridge: <base>/bridge/status and <base>/<ID>/...
class Topics
{
  public:
    explicit Topics(const QString &base) : m_base(base) {}
    QString base() const { return m_base; }

    QString bridgeStatus() const;
    // A starting bridge asks on ping whether another one holds this base topic; a live one
    // answers on pong (neither retained).
    QString bridgePing() const;
    QString bridgePong() const;
    // The record of the devices the bridge has published (retained), read at the next start.
    QString bridgeRecord() const;
    // A scene's name published here applies it (not retained).
    QString sceneSet() const;
    QString status(const QString &id) const;
    QString info(const QString &id) const;
    QString relay(const QString &id, int n) const;
    QString relaySet(const QString &id, int n) const;
    QString allSet(const QString &id) const;
    QString bypass(const QString &id) const;
    QString bypassSet(const QString &id) const;
    QString voltage(const QString &id) const;
    QString output(const QString &id, int n) const;
    QString outputSet(const QString &id, int n) const;
    QString input(const QString &id, int n) const;
    // What the bridge subscribes to: every command topic of every device, and none of the
    // state topics it publishes itself.
    QStringList commandFilters() const; // <base>/+/+/set, <base>/+/+/+/set

  private:
    QString m_base;
};

enum class CommandTarget { Relay, All, Bypass, Output };
enum class CommandWord { On, Off, Toggle };

struct CommandTopic {
    QString id;
    CommandTarget target = CommandTarget::Relay;
    int number = 0; // relay or output number, as written in the topic (not yet checked)
    friend bool operator==(const CommandTopic &, const CommandTopic &) = default;
};

// Reads <base>/<ID>/relay/<N>/set, /all/set, /bypass/set and /output/<N>/set. Anything else
// under the base (state topics the bridge itself publishes, foreign topics) gives nothing.
std::optional<CommandTopic> readCommandTopic(const QString &base, const QString &topic);

// "ON", "OFF", "TOGGLE" exactly; anything else gives nothing.
std::optional<CommandWord> readCommandWord(const QByteArray &payload);

// "ON", "OFF", "TOGGLE", for log lines.
QString commandWordText(CommandWord word);

inline QByteArray onOff(bool on)
{
    return on ? QByteArray(kOn) : QByteArray(kOff);
}

} // namespace bridge
