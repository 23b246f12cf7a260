// One device as the core keeps it, whatever face asks: the capability check, the per-device
// queue (one exchange at a time, the newest wish for a target winning), the confirmation of
// each exchange, a pulse's hold as a timer beside the queue, the log line of every command, and
// the orderly stop. A subclass knows its device's link and protocol: it turns one exchange
// (on, off or toggle of one target) into the session's confirmed operation.
#pragma once

#include "Command.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QTimer;

namespace core
{

class Device : public QObject
{
    Q_OBJECT

  public:
    Device(Kind kind, const QString &id, QObject *parent = nullptr);
    ~Device() override;

    QString id() const { return m_id; }
    Kind kind() const { return m_kind; }
    // What this device takes now (a board's relay count once it reported one).
    virtual Capabilities capabilities() const = 0;
    // The device as every face shows it: {"id", "kind", "address", "port", "name", "online",
    // "mac", ...} and its state as the device reported it, kept while offline.
    virtual QJsonObject stateJson() const = 0;

    // Called once with how the command ended; may be empty.
    using Done = std::function<void(const Result &result)>;
    // A command for this device. One runs at a time, in arrival order; a waiting one that a
    // newer one for the same target replaces ends as Replaced. A pulse's hold runs beside the
    // queue: the relay's switch-off is queued when it ends, and its Done comes after that.
    void submit(const Command &command, const Done &done);

    // The service stops: waiting commands end as Stopping (one log line counts them) and no
    // new one is taken; the running one is let finish, so that what it reports is true; a relay
    // held on by a pulse is switched off now. settled() once nothing runs or waits.
    void finishUp();
    bool isSettled() const;

  signals:
    void changed(); // something stateJson() shows may have changed
    void settled(); // after finishUp(): nothing runs or waits any more

  protected:
    // One exchange: on, off or toggle of one target (never a pulse: the core splits it). Makes
    // the operation (a child of this device), connects its end to done, starts it and returns
    // it; or calls done itself and returns nullptr when there is nothing to send.
    using Exchange = std::function<void(const Result &result)>;
    virtual QObject *startExchange(const Command &command, const Exchange &done) = 0;
    // The service stops while `running` (from startExchange) still waits to switch: cancel it
    // if nothing that switches went out yet (true), so that a pulse is not started at all.
    virtual bool cancelUnsent(QObject *running)
    {
        Q_UNUSED(running);
        return false;
    }
    virtual void log(const QString &text) const = 0;
    // Every waiting, held and running command ends as Stopping (the link closes for good).
    void dropCommands();
    bool isClosing() const { return m_closed; }
    void setClosed() { m_closed = true; }

  private:
    struct Entry {
        Command command;
        Done done;
    };
    struct Hold; // a pulse's relay held on: its timer and its command

    void enqueue(const Entry &entry);
    void runNext();
    void exchangeEnded(const Entry &entry, const Command &exchange, const Result &result);
    void afterPulseOn(const Entry &entry, const Result &result);
    // Queues the pulse's switch-off; the pulse ends with `before` unless the switch-off says more.
    void switchOff(const Entry &pulse, const Result &before, bool front);
    void endHolds(const Command &newer); // holds that a newer command takes over end Replaced
    void logDropped();
    void checkSettled();

    Kind m_kind;
    QString m_id;
    QList<Entry> m_queue;
    std::vector<std::unique_ptr<Hold>> m_holds;
    bool m_busy = false; // an exchange is running
    QPointer<QObject> m_running;
    Exchange m_runningEnd;
    bool m_runningPulseOn = false;
    int m_dropped = 0; // commands dropped for newer ones since the last line saying so
    bool m_finishing = false;
    bool m_closed = false;
};

} // namespace core
