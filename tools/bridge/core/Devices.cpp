// The core's devices by ID.
#include "Devices.h"

namespace core
{

void Devices::add(Device *device)
{
    m_byId.insert(device->id(), device);
    m_order.append(device);
    emit added(device);
}

void Devices::submit(const Command &command, const Device::Done &done) const
{
    Device *target = device(command.device);
    if (!target) {
        if (done)
            done({Reason::NoDevice,
                  QStringLiteral("there is no device with ID %1").arg(command.device), false});
        return;
    }
    emit submitted(command);
    target->submit(command, [this, command, done](const Result &result) {
        if (done) done(result);
        emit ended(command, result);
    });
}

} // namespace core
