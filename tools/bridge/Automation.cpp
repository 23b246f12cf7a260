// Schedules, timers, auto-off, scenes and the interlock watch, as a face of the device core.
#include "Automation.h"

#include "Log.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <limits>

namespace bridge
{

using schedule::Instant;

namespace
{
// The longest single wait of the timers, so that a slowly slewed clock does not drift it.
constexpr qint64 kLongestTimerWaitMs = schedule::kHourMs;

QString key(const QString &device, int number)
{
    return QStringLiteral("%1:%2").arg(device).arg(number);
}

// The relays of a board, the outputs of a module, as the device last reported them.
QJsonArray statesOf(const QJsonObject &state)
{
    const QJsonValue relays = state.value(QStringLiteral("relays"));
    return relays.isArray() ? relays.toArray() : state.value(QStringLiteral("outputs")).toArray();
}

std::optional<bool> stateAt(const QJsonArray &states, int number)
{
    const QJsonValue v = states.at(number - 1);
    return v.isBool() ? std::optional<bool>(v.toBool()) : std::nullopt;
}

// "relay 3 on", as the audit names what was done.
QString auditWhat(const core::Command &command)
{
    return core::commandText(command).toLower();
}

QString resultText(const core::Result &result)
{
    return result.ok() ? QStringLiteral("confirmed")
                       : QStringLiteral("%1: %2").arg(
                             QLatin1String(core::reasonCode(result.reason)), result.text);
}
} // namespace

Automation::Automation(core::Devices &devices, schedule::Clock &clock, const Config &config,
                       QObject *parent)
    : QObject(parent), m_devices(devices), m_clock(clock), m_config(config)
{
    schedule::SchedulerSettings settings;
    settings.catchUpMs = config.schedule.catchUpMs;
    m_scheduler =
        std::make_unique<schedule::Scheduler>(clock, config.schedule.place(), settings, this);
    m_scheduler->setRules(config.rules);
    connect(m_scheduler.get(), &schedule::Scheduler::due, this, &Automation::onFiring);
    connect(m_scheduler.get(), &schedule::Scheduler::clockNotSynchronised, this, [] {
        logLine(QStringLiteral("schedule: the system clock is not synchronised yet; schedules "
                               "wait for it"));
    });
    connect(m_scheduler.get(), &schedule::Scheduler::clockJumped, this, [](qint64 byMs) {
        logLine(QStringLiteral("schedule: the clock jumped %1 by %2 s; only each relay's latest "
                               "on/off is applied, nothing twice")
                    .arg(byMs < 0 ? QStringLiteral("back") : QStringLiteral("forward"))
                    .arg(std::abs(byMs) / 1000));
    });

    for (const FixedDevice &d : std::as_const(m_config.devices))
        for (auto it = d.maxOnRelays.cbegin(); it != d.maxOnRelays.cend(); ++it)
            relay(d.id, it.key()).timers.setMaxOn(it.value());

    m_timerWake.setSingleShot(true);
    m_timerWake.setTimerType(Qt::PreciseTimer);
    connect(&m_timerWake, &QTimer::timeout, this, &Automation::wakeTimers);
    connect(&m_clock, &schedule::Clock::wallClockSet, this, &Automation::armTimers);

    m_devices.setInterlocks(config.interlocks);
    connect(&m_devices, &core::Devices::submitted, this, &Automation::onSubmitted);
    for (core::Device *device : m_devices.all())
        watch(device);
    connect(&m_devices, &core::Devices::added, this, &Automation::watch);
}

Automation::~Automation() = default;

void Automation::start()
{
    if (!m_config.rules.isEmpty())
        logLine(QStringLiteral("schedule: %1 rules in %2")
                    .arg(m_config.rules.size())
                    .arg(QString::fromUtf8(m_config.schedule.zone.id())));
    // No last run known: what fell within the catch-up limit is applied as boards come online.
    m_scheduler->start();
}

Automation::Relay &Automation::relay(const QString &device, int number)
{
    Relay &r = m_relays[key(device, number)];
    r.device = device;
    r.number = number;
    return r;
}

void Automation::watch(core::Device *device)
{
    m_watched.insert(device->id(), {});
    connect(device, &core::Device::changed, this, [this, device] { deviceChanged(device); });
}

void Automation::deviceChanged(core::Device *device)
{
    const QJsonObject state = device->stateJson();
    const QJsonArray states = statesOf(state);
    DeviceWatch &w = m_watched[device->id()];
    const bool online = state.value(QStringLiteral("online")).toBool();
    const Instant now = m_clock.now();
    if (w.online && !online) {
        w.awaySince = now;
        w.returning = true;
    }
    w.online = online;

    bool anyKnown = false;
    for (qsizetype i = 0; i < states.size(); ++i) {
        const std::optional<bool> on = stateAt(states, int(i + 1));
        if (!on) continue;
        anyKnown = true;
        const auto found = m_relays.find(key(device->id(), int(i + 1)));
        if (found == m_relays.end()) continue;
        Relay &r = *found;
        if (online && r.seen != on) r.timers.seen(*on, now);
        r.seen = on;
    }
    if (online && anyKnown && w.returning) {
        w.returning = false;
        returned(device, states);
    }
    // The last state confirmed while online, for restore = last.
    if (online && !w.returning) {
        for (qsizetype i = 0; i < states.size(); ++i)
            if (const auto on = stateAt(states, int(i + 1)))
                relay(device->id(), int(i + 1)).confirmed = on;
    }
    checkInterlocks(device->id());
    armTimers();
}

void Automation::returned(core::Device *device, const QJsonArray &states)
{
    const DeviceWatch &w = m_watched.value(device->id());
    // A relay set back to its last state, unless a schedule says otherwise (below, later).
    QHash<int, bool> wanted;
    const auto fixed =
        std::find_if(m_config.devices.cbegin(), m_config.devices.cend(),
                     [device](const FixedDevice &d) { return d.id == device->id(); });
    const bool restore = fixed != m_config.devices.cend() && fixed->restoreLast;
    if (restore) {
        for (auto it = m_relays.cbegin(); it != m_relays.cend(); ++it)
            if (it->device == device->id() && it->confirmed)
                wanted.insert(it->number, *it->confirmed);
    }
    QHash<int, QString> why;
    for (int n : wanted.keys())
        why.insert(n, QStringLiteral("restore"));
    // Each relay's latest scheduled on/off that fell while the board or the service was away.
    for (const schedule::Rule &rule : std::as_const(m_config.rules)) {
        QString id;
        int number = 0;
        if (!schedule::readTarget(rule.target, &id, &number).isEmpty() || id != device->id())
            continue;
        const auto now = m_scheduler->stateNow(rule.target);
        if (!now || now->since < w.awaySince) continue;
        wanted.insert(number, now->on);
        why.insert(number, QStringLiteral("schedule: %1 (caught up)")
                               .arg(m_scheduler->planner().rules().value(now->rule).name));
    }
    for (auto it = wanted.cbegin(); it != wanted.cend(); ++it) {
        if (stateAt(states, it.key()) == it.value()) continue;
        if (auto command =
                commandFor(device->id(), it.key(),
                           it.value() ? core::Action::On : core::Action::Off, why.value(it.key())))
            send(*command, {});
    }
}

void Automation::checkInterlocks(const QString &deviceId)
{
    for (const core::InterlockGroup &group : m_devices.interlocks()) {
        if (std::none_of(group.members.cbegin(), group.members.cend(),
                         [&deviceId](const core::Member &m) { return m.device == deviceId; }))
            continue;
        QStringList on;
        for (const core::Member &m : group.members) {
            const core::Device *d = m_devices.device(m.device);
            if (d && stateAt(statesOf(d->stateJson()), m.number) == true)
                on.append(key(m.device, m.number));
        }
        if (on.size() < 2) {
            m_broken.remove(group.name);
            continue;
        }
        if (m_broken.contains(group.name)) continue;
        m_broken.insert(group.name);
        const QString text = QStringLiteral("%1 are on together, switched outside the service "
                                            "(the board's buttons or the desktop window)")
                                 .arg(on.join(QStringLiteral(" and ")));
        logLine(QStringLiteral("interlock '%1' broken: %2").arg(group.name, text));
        if (m_audit)
            m_audit({QStringLiteral("interlock: %1").arg(group.name),
                     on.constFirst().section(':', 0, 0), QStringLiteral("violation seen in a poll"),
                     text});
    }
}

std::optional<core::Command> Automation::commandFor(const QString &device, int number,
                                                    core::Action action, const QString &who) const
{
    const core::Device *d = m_devices.device(device);
    core::Command command;
    command.device = device;
    command.target =
        d && d->kind() == core::Kind::Module ? core::Target::Output : core::Target::Relay;
    command.number = number;
    command.action = action;
    command.who.face = who.section(':', 0, 0);
    command.who.label = who;
    return command;
}

void Automation::send(const core::Command &command,
                      const std::function<void(const core::Result &)> &then)
{
    m_devices.submit(command, [this, command, then](const core::Result &result) {
        const QString who = command.who.text();
        // The audit writes its own log line.
        if (m_audit)
            m_audit({who, command.device, auditWhat(command), resultText(result)});
        else
            logLine(QStringLiteral("%1: %2 %3: %4")
                        .arg(who, command.device, auditWhat(command), resultText(result)));
        if (then) then(result);
    });
}

void Automation::onFiring(const schedule::Firing &firing)
{
    const schedule::Rule rule = m_scheduler->planner().rules().value(firing.rule);
    const QString who = QStringLiteral("schedule: %1").arg(rule.name);
    if (rule.action.kind == schedule::ActionKind::Scene) {
        applyScene(rule.action.scene, {QStringLiteral("schedule"), {}, {}, who}, {});
        return;
    }
    QString device;
    int number = 0;
    if (!schedule::readTarget(rule.target, &device, &number).isEmpty()) return;
    // A catch-up to a board not online yet waits for its return, which catches up itself.
    if (firing.catchUp && !m_watched.value(device).online) return;
    core::Action action = core::Action::On;
    if (rule.action.kind == schedule::ActionKind::Off) action = core::Action::Off;
    if (rule.action.kind == schedule::ActionKind::Pulse) action = core::Action::Pulse;
    std::optional<core::Command> command = commandFor(
        device, number, action, firing.catchUp ? who + QStringLiteral(" (caught up)") : who);
    if (!command) return;
    command->pulseMs = rule.action.pulseMs;
    send(*command, {});
}

bool Automation::applyScene(const QString &name, const core::Origin &who, const SceneDone &done)
{
    const auto scene = std::find_if(m_config.scenes.cbegin(), m_config.scenes.cend(),
                                    [&name](const SceneConfig &s) { return s.name == name; });
    if (scene == m_config.scenes.cend()) return false;
    struct Tally {
        QList<SceneOutcome> outcomes;
        int open = 0;
    };
    auto tally = std::make_shared<Tally>();
    tally->outcomes.resize(scene->steps.size());
    tally->open = int(scene->steps.size());
    const QString label = who.label.isEmpty()
                              ? QStringLiteral("scene: %1").arg(name)
                              : QStringLiteral("%1, scene: %2").arg(who.label, name);
    for (qsizetype i = 0; i < scene->steps.size(); ++i) {
        const SceneStep step = scene->steps[i];
        tally->outcomes[i].step = step;
        std::optional<core::Command> command = commandFor(
            step.device, step.number, step.on ? core::Action::On : core::Action::Off, label);
        command->who.face = who.face.isEmpty() ? QStringLiteral("scene") : who.face;
        command->who.user = who.user;
        command->who.client = who.client;
        send(*command, [tally, i, done](const core::Result &result) {
            tally->outcomes[i].result = result;
            if (--tally->open == 0 && done) done(tally->outcomes);
        });
    }
    return true;
}

void Automation::setTimer(const QString &device, int number, bool on, Instant at)
{
    relay(device, number).timers.setOneShot(on, at);
    armTimers();
}

std::optional<Instant> Automation::timerAt(const QString &device, int number) const
{
    const auto found = m_relays.constFind(key(device, number));
    return found == m_relays.cend() ? std::nullopt : found->timers.oneShotAt();
}

void Automation::onSubmitted(const core::Command &command)
{
    if (command.who.face == u"timer" || command.who.face == u"auto-off") return;
    if (command.target != core::Target::Relay && command.target != core::Target::Output &&
        command.target != core::Target::All)
        return;
    for (Relay &r : m_relays) {
        if (r.device != command.device) continue;
        if (command.target != core::Target::All && r.number != command.number) continue;
        std::optional<bool> leaves = command.leaves();
        if (!leaves && r.seen) leaves = !*r.seen; // a toggle flips what is
        if (!leaves) continue;
        // An interlock's off only makes room for another relay: it cancels no timer of its own.
        if (command.who.face == u"interlock" && r.timers.oneShotAt()) continue;
        r.timers.commandFromElsewhere(*leaves);
    }
    armTimers();
}

void Automation::wakeTimers()
{
    const Instant now = m_clock.now();
    for (Relay &r : m_relays) {
        const std::optional<schedule::TimerSwitch> due = r.timers.due(now);
        if (!due) continue;
        const bool autoOff = due->reason == schedule::TimerReason::AutoOff;
        const QString who = autoOff ? QStringLiteral("auto-off") : QStringLiteral("timer");
        const std::optional<core::Command> command =
            commandFor(r.device, r.number, due->on ? core::Action::On : core::Action::Off, who);
        const QString k = key(r.device, r.number);
        const int attempt = due->attempt;
        send(*command, [this, k, on = due->on, attempt, who](const core::Result &result) {
            Relay &target = m_relays[k];
            if (result.ok()) {
                target.timers.confirmed(on, m_clock.now());
            } else {
                target.timers.failed(m_clock.now());
                logLine(QStringLiteral("%1: %2 not switched %3 (attempt %4); tried again in %5 s")
                            .arg(who, k, on ? QStringLiteral("on") : QStringLiteral("off"))
                            .arg(attempt)
                            .arg(schedule::retryDelayMs(attempt) / 1000));
            }
            armTimers();
        });
    }
    armTimers();
}

void Automation::armTimers()
{
    std::optional<Instant> next;
    for (const Relay &r : std::as_const(m_relays)) {
        const std::optional<Instant> at = r.timers.nextDeadline();
        if (at && (!next || *at < *next)) next = at;
    }
    if (!next) {
        m_timerWake.stop();
        return;
    }
    m_timerWake.start(int(std::clamp<qint64>(*next - m_clock.now(), 0, kLongestTimerWaitMs)));
}

} // namespace bridge
