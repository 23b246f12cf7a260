// Every device of the core, and the one call every face makes: submit(Command) → Result. The
// interlocks live here too, so that every face, the schedules and the scenes keep them.
#pragma once

#include "Command.h"
#include "Device.h"
#include "Interlocks.h"

#include <QHash>
#include <QList>
#include <QObject>

namespace core
{

class Devices : public QObject
{
    Q_OBJECT

  public:
    explicit Devices(QObject *parent = nullptr) : QObject(parent) {}

    // The device is its caller's (the service's wiring); it stays listed until the end.
    void add(Device *device);
    Device *device(const QString &id) const { return m_byId.value(id); }
    // In the order they came.
    const QList<Device *> &all() const { return m_order; }

    // Runs the command on its device; done (may be empty) gets how it ended, once: NoDevice at
    // once when there is no such device. A command that may switch on a member of an interlock
    // group first switches every other member off, each confirmed, and is sent only then; one
    // such sequence runs per group at a time, so two concurrent ons end with one relay on.
    void submit(const Command &command, const Device::Done &done);

    void setInterlocks(const QList<InterlockGroup> &groups);
    // Relays that only pulse (a gate opener): on or toggle from any face becomes a pulse of
    // this many ms. By device ID, then relay.
    void setPulseRelays(const QHash<QString, QHash<int, int>> &pulses) { m_pulses = pulses; }
    const QList<InterlockGroup> &interlocks() const { return m_groups; }

  signals:
    void added(core::Device *device);
    // Every command as it is taken, from any face: timers that a contrary command cancels
    // listen here.
    void submitted(const core::Command &command);
    // Every command given to a device (an interlock's offs too), and how it ended (after its
    // Done): what a record of who asked for a change follows.
    void given(const core::Command &command) const;
    void ended(const core::Command &command, const core::Result &result) const;

  private:
    struct Waiting {
        Command command;
        Device::Done done;
    };
    void direct(const Command &command, const Device::Done &done) const;
    void runGroup(int group);
    void groupDone(int group);

    QHash<QString, Device *> m_byId;
    QList<Device *> m_order;
    QList<InterlockGroup> m_groups;
    QHash<QString, QHash<int, int>> m_pulses;
    QHash<int, QList<Waiting>> m_groupQueue; // the front one runs
};

} // namespace core
