// The per-device queue, the pulse's hold and the stop.
#include "Device.h"

#include "CommandQueue.h"

#include <QTimer>

#include <utility>

namespace core
{

struct Device::Hold {
    Entry pulse;
    QTimer *timer = new QTimer;
    // Later: a hold may end from inside its own timer's signal.
    ~Hold()
    {
        timer->stop();
        timer->deleteLater();
    }
};

namespace
{
const Result kStopping{Reason::Stopping, QStringLiteral("stopping"), false};
const Result kReplaced{Reason::Replaced, QStringLiteral("replaced by a newer command"), false};

// Whether a command for `newer` takes over a relay that a pulse holds on.
bool takesOver(const Command &newer, const Command &pulse)
{
    return newer.target == Target::All || newer.sameTarget(pulse);
}
} // namespace

Device::Device(Kind kind, const QString &id, QObject *parent)
    : QObject(parent), m_kind(kind), m_id(id)
{
}

Device::~Device() = default;

void Device::submit(const Command &command, const Done &done)
{
    if (const std::optional<Result> no = refusal(capabilities(), command)) {
        log(no->text);
        if (done) done(*no);
        return;
    }
    if (m_closed || m_finishing) {
        if (done) done(kStopping);
        return;
    }
    endHolds(command);
    enqueue({command, done});
}

void Device::enqueue(const Entry &entry)
{
    QList<Command> waiting;
    waiting.reserve(m_queue.size());
    for (const Entry &e : std::as_const(m_queue))
        waiting.append(e.command);
    const Merge merge = mergeCommand(waiting, entry.command);
    // From the back, so that the positions still hold.
    for (auto it = merge.replaced.crbegin(); it != merge.replaced.crend(); ++it) {
        const Entry gone = m_queue.takeAt(*it);
        ++m_dropped;
        if (gone.done) gone.done(kReplaced);
    }
    if (!merge.append) {
        // A TOGGLE that undid a waiting TOGGLE: what the sender wanted is what will be.
        ++m_dropped;
        if (entry.done) entry.done({Reason::Confirmed, QStringLiteral("confirmed"), false});
        return;
    }
    m_queue.append({*merge.append, entry.done});
    runNext();
}

void Device::endHolds(const Command &newer)
{
    for (auto it = m_holds.begin(); it != m_holds.end();) {
        if (!takesOver(newer, (*it)->pulse.command)) {
            ++it;
            continue;
        }
        const Entry pulse = (*it)->pulse;
        const Done done = pulse.done;
        it = m_holds.erase(it);
        log(QStringLiteral("%1 ended early: %2 came")
                .arg(commandText(pulse.command), commandText(newer)));
        if (done) done(kReplaced);
    }
}

void Device::logDropped()
{
    // One line for a whole burst rather than one per command.
    if (m_dropped == 0) return;
    log(m_dropped == 1 ? QStringLiteral("1 command dropped for a newer one to the same target")
                       : QStringLiteral("%1 commands dropped for newer ones to the same target")
                             .arg(m_dropped));
    m_dropped = 0;
}

void Device::runNext()
{
    if (m_busy || m_closed) return;
    logDropped();
    if (m_queue.isEmpty()) return checkSettled();
    const Entry next = m_queue.takeFirst();
    Command exchange = next.command;
    m_runningPulseOn = exchange.action == Action::Pulse;
    if (m_runningPulseOn) exchange.action = Action::On;
    m_busy = true;
    m_runningEnd = [this, next, exchange](const Result &result) {
        exchangeEnded(next, exchange, result);
    };
    QObject *operation = startExchange(exchange, [this](const Result &result) {
        if (const Exchange end = std::exchange(m_runningEnd, {})) end(result);
    });
    if (m_busy)
        m_running = operation;
    else if (operation)
        operation->deleteLater();
}

void Device::exchangeEnded(const Entry &entry, const Command &exchange, const Result &result)
{
    const QString what = commandText(exchange);
    if (result.ok())
        log(QStringLiteral("%1: %2").arg(what, result.switched
                                                   ? QStringLiteral("confirmed")
                                                   : QStringLiteral("already so, nothing sent")));
    else
        log(QStringLiteral("%1 failed: %2").arg(what, result.text));
    m_busy = false;
    m_runningPulseOn = false;
    if (m_running) m_running->deleteLater();
    m_running.clear();
    if (entry.command.action == Action::Pulse)
        afterPulseOn(entry, result);
    else if (entry.done)
        entry.done(result);
    // The state already shows what the device reported; the next command starts from there.
    QMetaObject::invokeMethod(this, &Device::runNext, Qt::QueuedConnection);
}

void Device::afterPulseOn(const Entry &entry, const Result &result)
{
    if (result.ok()) {
        if (m_finishing) {
            // The service stops: the relay goes off now instead of staying on with no one left
            // to switch it off.
            return switchOff(entry,
                             {Reason::Stopping,
                              QStringLiteral("stopping: switched off before the end of the pulse"),
                              true},
                             true);
        }
        auto hold = std::make_unique<Hold>();
        hold->pulse = entry;
        hold->timer->setSingleShot(true);
        hold->timer->setTimerType(Qt::PreciseTimer);
        Hold *raw = hold.get();
        connect(hold->timer, &QTimer::timeout, this, [this, raw] {
            for (auto it = m_holds.begin(); it != m_holds.end(); ++it) {
                if (it->get() != raw) continue;
                const Entry pulse = raw->pulse;
                m_holds.erase(it);
                return switchOff(pulse, {}, false);
            }
        });
        hold->timer->start(entry.command.pulseMs);
        m_holds.push_back(std::move(hold));
        return;
    }
    // A relay the switch-on may have reached is switched off all the same.
    if (result.switched) return switchOff(entry, result, true);
    if (!entry.done) return;
    if (result.reason == Reason::Stopping && m_finishing)
        return entry.done(
            {Reason::Stopping, QStringLiteral("stopping: the pulse was not started"), false});
    entry.done(result);
}

void Device::switchOff(const Entry &pulse, const Result &before, bool front)
{
    Command off = pulse.command;
    off.action = Action::Off;
    off.pulseMs = 0;
    const bool cut = m_finishing;
    Entry entry{off, [done = pulse.done, before, cut](const Result &result) {
                    if (!done) return;
                    // A failed switch-on says more than the switch-off after it; a cut pulse
                    // whose switch-off failed must say that.
                    const bool offFirst = before.ok() || (cut && !result.ok());
                    done(offFirst ? result : before);
                }};
    if (front || m_finishing)
        m_queue.prepend(entry);
    else
        return enqueue(entry);
    runNext();
}

void Device::finishUp()
{
    if (m_closed || m_finishing) return;
    m_finishing = true;
    const QList<Entry> waiting = std::exchange(m_queue, {});
    if (!waiting.isEmpty()) {
        log(waiting.size() == 1
                ? QStringLiteral("stopping: 1 waiting command dropped")
                : QStringLiteral("stopping: %1 waiting commands dropped").arg(waiting.size()));
    }
    for (const Entry &w : waiting)
        if (w.done) w.done(kStopping);
    // Held relays go off now, each confirmed.
    for (auto &hold : std::exchange(m_holds, {}))
        switchOff(hold->pulse,
                  {Reason::Stopping,
                   QStringLiteral("stopping: switched off before the end of the pulse"), true},
                  true);
    if (m_busy && m_running && m_runningPulseOn) cancelUnsent(m_running);
    if (!m_busy && m_queue.isEmpty())
        QMetaObject::invokeMethod(this, &Device::settled, Qt::QueuedConnection);
}

bool Device::isSettled() const
{
    return !m_busy && m_queue.isEmpty() && m_holds.empty();
}

void Device::checkSettled()
{
    if (m_finishing && isSettled()) emit settled();
}

void Device::dropCommands()
{
    m_closed = true;
    const QList<Entry> waiting = std::exchange(m_queue, {});
    for (const Entry &w : waiting)
        if (w.done) w.done(kStopping);
    for (auto &hold : std::exchange(m_holds, {}))
        if (hold->pulse.done) hold->pulse.done(kStopping);
    if (!m_busy) return;
    // The operation's own end is never reported: it is cut off here.
    QObject *running = m_running;
    m_running.clear();
    const Exchange end = std::exchange(m_runningEnd, {});
    delete running;
    if (end) end(kStopping);
}

} // namespace core
