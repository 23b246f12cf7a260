// Every device of the core, and the one call every face makes: submit(Command) → Result.
#pragma once

#include "Command.h"
#include "Device.h"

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
    // once when there is no such device.
    void submit(const Command &command, const Device::Done &done) const;

  signals:
    void added(core::Device *device);
    // Every command given to a device, and how it ended (after its Done): what a record of
    // who asked for a change follows.
    void submitted(const core::Command &command) const;
    void ended(const core::Command &command, const core::Result &result) const;

  private:
    QHash<QString, Device *> m_byId;
    QList<Device *> m_order;
};

} // namespace core
