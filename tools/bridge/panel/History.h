// What happened to each device: every change of a relay, an output or a board's mode, with who
// asked for it (the face, user, client and label of the command that explains it, or nobody here:
// a change the poll saw that no command asked for), and a board's supply voltage once a minute.
// Kept in the state database for keepDays, and the last change of each relay in memory for the
// cards' "on since 14:02 · alice". Time comes from an injected wall clock.
#pragma once

#include "core/Command.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace state
{
class StateDb;
} // namespace state

namespace panel
{

// The face of a change that no command here asked for.
inline constexpr char kNobodyHere[] = "device";

struct Change {
    qint64 atMs = 0;
    QString device;
    QString target; // "relay", "output", "mode"
    int number = 0; // 1 for the mode
    bool on = false;
    core::Origin who; // face kNobodyHere when nobody here asked
};

class History : public QObject
{
    Q_OBJECT

  public:
    using Clock = std::function<qint64()>; // wall clock, ms since 1970 UTC
    // How long after its end a command still explains a change the poll brings.
    static constexpr qint64 kExplainsForMs = 3000;
    // The longest /api/history answers at once.
    static constexpr qint64 kLongestQueryMs = 31LL * 24 * 3600 * 1000;
    static constexpr qint64 kMinuteMs = 60 * 1000;
    // The voltage of a query longer than two days comes as one mean per this long.
    static constexpr qint64 kVoltageStepMs = 10 * kMinuteMs;

    History(Clock wallMs, int keepDays, QObject *parent = nullptr);

    // Takes each target's last change from the database, and writes there from now on (changes
    // at once, a batch with the next; old rows go at once and every hour). Returns the changes
    // taken in.
    int keepIn(state::StateDb &db);
    int keepDays() const { return m_keepDays; }

    // A face submitted a command, and how it ended.
    void noteCommand(const core::Command &command);
    void noteEnded(const core::Command &command, const core::Result &result);
    // A device's state as the core shows it ("relays", "outputs", "bypass", "voltage", "online"):
    // what differs from the last seen is recorded as a change.
    void observe(const QString &device, const QJsonObject &state);

    // The last change of each relay or output (target "relay", "output") 1..count:
    // {"at": ms, "on": bool, "face", "user", "label"} or null when none is known.
    QJsonArray lastChanges(const QString &device, const QString &target, int count) const;
    std::optional<Change> lastChange(const QString &device, const QString &target,
                                     int number) const;

    // One voltage value per board that reports one, for this minute. Called once a minute.
    void sampleVoltage();
    // Drops what is older than keepDays.
    void prune();

    // /api/history: {"device", "from", "to", "before": [{target, number, on}], "changes":
    // [{at, target, number, on, face, user, client, label}], "voltage": [[minute ms, volts]]}.
    QJsonObject query(const QString &device, qint64 fromMs, qint64 toMs) const;

  private:
    struct Pending {
        core::Command command;
        qint64 endedMs = -1; // -1: still running
    };
    struct Seen {
        QJsonArray relays;
        QJsonArray outputs;
        QJsonValue bypass;
        QJsonValue voltage;
        bool online = false;
    };
    void compare(const QString &device, const QString &target, const QJsonArray &before,
                 const QJsonArray &now, qint64 at);
    void changed(const QString &device, const QString &target, int number, bool on, qint64 at);
    core::Origin explain(const QString &device, const QString &target, int number, bool on,
                         qint64 at);
    void record(const Change &change);
    static QString key(const QString &target, int number);

    Clock m_wallMs;
    int m_keepDays;
    state::StateDb *m_db = nullptr;
    QHash<QString, QList<Pending>> m_pending;      // by device
    QHash<QString, Seen> m_seen;                   // by device
    QHash<QString, QHash<QString, Change>> m_last; // by device, then "relay:3"
};

} // namespace panel
