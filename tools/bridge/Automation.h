// The service acting on its own: weekly and sun schedules, one-shot timers, auto-off (max_on),
// scenes, the catch-up when a board comes back, restore = last, and the report of an interlock
// broken outside the service. Every action is a core Command with a who-asks label
// ("schedule: Garden morning", "timer", "auto-off", "scene: Evening", "restore"), so it takes
// the same queue, the same interlocks, the same log lines and the same audit as every face.
#pragma once

#include "AutomationBodies.h"
#include "BridgeConfig.h"
#include "Clock.h"
#include "RelayTimers.h"
#include "Scheduler.h"
#include "StateDb.h"
#include "core/Devices.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace bridge
{

// One line of the audit, written by an action the service took on its own.
struct AutoAudit {
    QString who;    // "schedule: Garden morning"
    QString device; // "hall"
    QString what;   // "relay 3 on"
    QString result; // "confirmed", or the reason's code and text
    QString client; // a web client's address when one asked (a scene from the page)
};

// How a scene ended, per step.
struct SceneOutcome {
    SceneStep step;
    core::Result result;
};

class Automation : public QObject
{
    Q_OBJECT

  public:
    Automation(core::Devices &devices, schedule::Clock &clock, const Config &config,
               QObject *parent = nullptr);
    ~Automation() override;

    // The schedules, scenes and interlock groups made from the page and the API, the one-shot
    // timers and each schedule's last run are kept in db (none: they cannot be made, and the
    // config's run alone). Before start().
    void useDatabase(state::StateDb *db);
    // Starts the schedules (once the clock is synchronised), catching up each relay's latest
    // on/off as its board comes online.
    void start();
    // A device's pulse relays (ms) and auto-off times (ms), as the page set them over the
    // config file's: in force at once, for every face.
    void setRelayRules(const QString &device, const QHash<int, int> &pulseMs,
                       const QHash<int, qint64> &maxOnMs);
    void setAuditSink(std::function<void(const AutoAudit &)> sink) { m_audit = std::move(sink); }

    // Applies a scene, every step at once; done gets each step's result. False: no such scene.
    using SceneDone = std::function<void(const QList<SceneOutcome> &outcomes)>;
    bool applyScene(const QString &name, const core::Origin &who, const SceneDone &done);
    QStringList sceneNames() const;

    // "relay 3 off at 22:30", "on for 10 min" (an on now and an off later): one per relay, a
    // later contrary command from any face cancels it.
    void setTimer(const QString &device, int number, bool on, schedule::Instant at);
    std::optional<schedule::Instant> timerAt(const QString &device, int number) const;

    const schedule::Scheduler &scheduler() const { return *m_scheduler; }

    // The web API's routes of the schedules: GET "schedules", "scenes", "timers", "interlocks",
    // "automation/export"; POST "scenes/NAME" (apply; {"set":[...]} makes or replaces,
    // {"delete":true} deletes), "schedules/NAME", "interlocks/NAME" ({"relays":[...]} or
    // {"delete":true}), "timers/ID/relays/N" ({"state","in_s"|"at"|"for_s"} or
    // {"cancel":true}), "automation/import". answer gets the HTTP status and the JSON body, once.
    using Answer = std::function<void(int status, const QByteArray &json)>;
    void api(bool post, const QString &path, const QByteArray &body, const core::Origin &who,
             const Answer &answer);

    // What the page shows under a board's relays, added to its JSON: "relay_next" (what comes
    // next by the schedules: "off at 22:00", "on at sunrise −15 min (06:12)", "no sunset
    // today", or null), "relay_timer" (when a one-shot timer switches it, ms since the epoch,
    // or null), "relay_pulse" (the pulse of a pulse relay in ms, or 0), "relay_plan" (what
    // relay_next says, in parts for the page's language, or null).
    void annotate(const core::Device &device, QJsonObject &json) const;
    // "on at 06:30", "off at sunset +15 min (21:43)", "no sunrise today": empty when no rule.
    QString nextText(const QString &target) const;

  signals:
    // A scene was made, changed or deleted (an import too).
    void scenesChanged();

  private:
    struct Relay {
        QString device;
        int number = 0;
        schedule::RelayTimers timers;
        std::optional<bool> seen;      // as the device last reported it
        std::optional<bool> confirmed; // the last state seen while online, for restore = last
    };
    struct DeviceWatch {
        bool online = false;
        // Came online: catch-up and restore once its relays are read afresh (a board keeps
        // showing what it reported before it went away until its first poll answers).
        bool returning = true;
        bool returnQueued = false;
        schedule::Instant awaySince = std::numeric_limits<schedule::Instant>::min();
        QJsonArray kept; // the states last kept as each relay's confirmed one
    };

    void watch(core::Device *device);
    void deviceChanged(core::Device *device);
    void returned(core::Device *device, const QJsonArray &states);
    // The last states seen while the device was there, for restore = last.
    void keepLastStates(const QString &device, const QJsonArray &states);
    void checkInterlocks(const QString &deviceId);
    void onFiring(const schedule::Firing &firing);
    void onSubmitted(const core::Command &command);
    void wakeTimers();
    QJsonObject rulesJson() const;
    // POST schedules/NAME: {"delete":true}, or the whole rule (made or replaced).
    void storeRule(const QString &name, const QByteArray &body, const Answer &answer);
    void applyRules(); // the config's rules and the stored ones, to the scheduler
    // The scene of that name in force: the config's, else a stored one.
    const SceneConfig *scene(const QString &name) const;
    void loadStored(QSqlDatabase &db);
    // The config's interlock groups and the stored ones, to the device core at once.
    void applyInterlocks();
    QList<core::InterlockGroup> groupsInForce(const QString &leaveOut = {}) const;
    DeviceLookup deviceLookup() const;
    void storeScene(const QString &name, const QJsonObject &body, const Answer &answer);
    void storeInterlock(const QString &name, const QByteArray &body, const Answer &answer);
    void answerScene(const QString &name, const core::Origin &who, const Answer &answer);
    QJsonObject exportJson() const;
    void import(const QByteArray &body, const Answer &answer);
    // The one-shot timers as the database should hold them, written when they changed.
    void storeTimers();
    void setTimerFromApi(const QString &device, int number, const QByteArray &body,
                         const core::Origin &who, const Answer &answer);
    void armTimers();
    void stampAlive();
    // A command for relay or output `number` of the device, on its kind's target.
    std::optional<core::Command> commandFor(const QString &device, int number, core::Action action,
                                            const QString &who) const;
    void send(const core::Command &command, const std::function<void(const core::Result &)> &then);
    Relay &relay(const QString &device, int number);
    // The relay's timers, to give it a one-shot or auto-off: only such relays can have a
    // deadline, so only they are looked at when the timer is armed or wakes.
    schedule::RelayTimers &timed(const QString &device, int number);

    core::Devices &m_devices;
    schedule::Clock &m_clock;
    Config m_config;
    std::unique_ptr<schedule::Scheduler> m_scheduler;
    std::function<void(const AutoAudit &)> m_audit;
    QHash<QString, Relay> m_relays;           // by "device:n"
    QHash<QString, QHash<int, int>> m_pulses; // by device, then relay: ms
    QSet<QString> m_timed;                    // keys of relays given a one-shot or auto-off
    QHash<QString, DeviceWatch> m_watched;
    QSet<QString> m_broken; // interlock groups seen broken, reported once per episode
    QSet<QString> m_ruleTargets;
    QList<schedule::Rule> m_stored; // made from the page and the API, after the config's
    QHash<QString, QJsonObject> m_storedBodies;  // the stored rules as the API took them
    QList<SceneConfig> m_storedScenes;           // made from the page and the API
    QList<core::InterlockGroup> m_storedGroups;  // made from the page and the API
    QHash<QString, schedule::Instant> m_lastRun; // by schedule name
    struct StoredTimer {
        bool on = false;
        schedule::Instant at = 0;
        friend bool operator==(const StoredTimer &, const StoredTimer &) = default;
    };
    QHash<QString, StoredTimer> m_storedTimers; // as the database holds them, by "device:n"
    state::Writer m_writer;
    bool m_storeOk = false;
    struct NextText {
        QString text;
        schedule::Instant until = 0; // good until then (the firing, or the end of the day)
        // The same in parts, for the page to say in its language: "action", "base" (clock,
        // sunrise, sunset), "offset_min", "time" (HH:mm), "days_ahead", "date" (local, ISO);
        // "none" (sunrise or sunset) on a day without that sun event. Empty when no rule.
        QJsonObject plan;
    };
    // nextText(target)'s parts.
    QJsonValue nextPlan(const QString &target) const;
    mutable QHash<QString, NextText> m_next; // by target
    QTimer m_timerWake;
    // When the service last ran (kept in the state database), so that a restart catches up only
    // what fell while it was away; stamped every kAliveStampMs and at the stop.
    std::optional<schedule::Instant> m_aliveBefore;
    QTimer m_aliveStamp;
    static constexpr int kAliveStampMs = 30000;
};

} // namespace bridge
