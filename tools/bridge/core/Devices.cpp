// The core's devices by ID, and the interlock sequence in front of them.
#include "Devices.h"

#include <memory>

namespace core
{

// Passes commands to the device they name, with a sequence in front for interlock groups. submit()
// applies a configured pulse, refuses an `all` that breaks a group, and hands commands that
// concern no group to direct(). The others wait in their group's queue: runGroup() sends the
// switch-offs first and the command itself once all are confirmed, then groupDone() starts the
// next. The running entry stays at the head of its queue until it ends, so each group runs one
// sequence at a time.
void Devices::add(Device *device)
{
    m_byId.insert(device->id(), device);
    m_order.append(device);
    emit added(device);
}

void Devices::setInterlocks(const QList<InterlockGroup> &groups)
{
    // Sequences already running finish on the groups they started with.
    m_groups = groups;
}

void Devices::direct(const Command &command, const Device::Done &done) const
{
    Device *target = device(command.device);
    if (!target) {
        if (done)
            done({Reason::NoDevice,
                  QStringLiteral("there is no device with ID %1").arg(command.device), false});
        return;
    }
    // Comes before submit(), which may call back at once, so given always precedes ended. An
    // unknown device gets neither signal.
    emit given(command);
    target->submit(command, [this, command, done](const Result &result) {
        if (done) done(result);
        emit ended(command, result);
    });
}

void Devices::submit(const Command &asked, const Device::Done &done)
{
    Command command = asked;
    // A relay without an entry yields 0 and stays as asked. With 500 set for relay 3, ON, TOGGLE
    // or a pulse of another length all become a 500 ms pulse.
    if (const int ms = m_pulses.value(command.device).value(command.number);
        ms > 0 && command.target == Target::Relay && command.action != Action::Off) {
        command.action = Action::Pulse;
        command.pulseMs = ms;
    }
    emit submitted(command);
    if (const std::optional<int> broken = groupBrokenByAll(m_groups, command)) {
        if (done)
            done({Reason::Interlocked,
                  QStringLiteral("all on would switch on relays of interlock '%1' together")
                      .arg(m_groups[*broken].name),
                  false});
        return;
    }
    const int group = groupSwitchingOn(m_groups, command);
    if (group < 0 || !device(command.device)) return direct(command, done);
    QList<Waiting> &queue = m_groupQueue[group];
    queue.append({command, done});
    // A longer queue means a sequence is running, and groupDone() will reach this entry.
    if (queue.size() == 1) runGroup(group);
}

void Devices::runGroup(int group)
{
    const Waiting next = m_groupQueue.value(group).constFirst();
    // Copied, because the callbacks below may run after setInterlocks() has replaced the groups.
    const InterlockGroup rule = m_groups.value(group);
    const QList<Command> offs = offsBefore(rule, next.command, [this](const QString &id) {
        const Device *d = device(id);
        return d ? d->kind() : Kind::Board;
    });
    struct Tally {
        int open = 0;
        QStringList failed;
    };
    auto tally = std::make_shared<Tally>();
    // Set in full before the first send: direct() can answer at once, and counting up in the loop
    // could reach 0 with switch-offs still unsent.
    tally->open = int(offs.size());
    const auto sendOn = [this, group, next, tally, rule] {
        if (!tally->failed.isEmpty()) {
            if (next.done)
                next.done({Reason::Interlocked,
                           QStringLiteral("not sent: interlock '%1': %2")
                               .arg(rule.name, tally->failed.join(QStringLiteral("; "))),
                           false});
            return groupDone(group);
        }
        direct(next.command, [this, group, done = next.done](const Result &result) {
            // Answered before groupDone(), so a command for this group submitted from done queues
            // behind this entry instead of starting a second sequence.
            if (done) done(result);
            groupDone(group);
        });
    };
    if (offs.isEmpty()) return sendOn();
    for (const Command &off : offs) {
        direct(off, [tally, sendOn, off](const Result &result) {
            if (!result.ok())
                tally->failed.append(
                    QStringLiteral("%1 %2 was not switched off (%3)")
                        .arg(off.device, commandText(off).section(' ', 0, 1), result.text));
            if (--tally->open == 0) sendOn();
        });
    }
}

void Devices::groupDone(int group)
{
    QList<Waiting> &queue = m_groupQueue[group];
    if (!queue.isEmpty()) queue.removeFirst();
    if (queue.isEmpty()) {
        m_groupQueue.remove(group);
        return;
    }
    // Later, so that a long run of waiting ons does not nest in each other's answers.
    QMetaObject::invokeMethod(
        this, [this, group] { runGroup(group); }, Qt::QueuedConnection);
}

} // namespace core
