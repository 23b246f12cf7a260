// Command texts, reason codes and the capability table.
#include "Command.h"

#include <algorithm>

namespace core
{

namespace
{
// Puts commands and results into words, and decides whether a kind of device can take a command.
// refusal() first asks targetTakes() whether the action fits the target at all, then checks the
// target and number against the Capabilities it is given, and words its answer with commandText().
// Device::submit() calls it before anything is queued. Nothing here keeps state between calls.
constexpr int kMostRelays = 12;
constexpr int kModuleOutputs = 5;
} // namespace

// A label replaces face and user altogether; the client address is never part of the text.
QString Origin::text() const
{
    if (!label.isEmpty()) return label;
    return user.isEmpty() ? face : face + QLatin1Char(' ') + user;
}

// mergeCommand() uses this to settle a TOGGLE behind a waiting command: after a waiting pulse,
// which leaves the relay off, the TOGGLE becomes ON.
std::optional<bool> Command::leaves() const
{
    switch (action) {
    case Action::On:
        return true;
    case Action::Off:
    case Action::Pulse: // on, then off again
        return false;
    case Action::Toggle:
        break;
    }
    return std::nullopt;
}

QString commandText(const Command &command)
{
    // Indexed by the value of Action, so the order must match the enum. Pulse would index past the
    // end, hence its return before the lookup.
    static const char *const words[] = {"ON", "OFF", "TOGGLE"};
    if (command.action == Action::Pulse)
        return QStringLiteral("relay %1 pulse %2 ms").arg(command.number).arg(command.pulseMs);
    const QString word = QLatin1String(words[int(command.action)]);
    switch (command.target) {
    case Target::Relay:
        return QStringLiteral("relay %1 %2").arg(command.number).arg(word);
    case Target::Output:
        return QStringLiteral("output %1 %2").arg(command.number).arg(word);
    case Target::All:
        return QStringLiteral("all ") + word;
    case Target::Mode:
        return QStringLiteral("bypass ") + word;
    }
    return word;
}

const char *reasonCode(Reason reason)
{
    switch (reason) {
    case Reason::Confirmed:
        return "confirmed";
    case Reason::Replaced:
        return "replaced";
    case Reason::NotConfirmed:
        return "not_confirmed";
    case Reason::Unreachable:
        return "unreachable";
    case Reason::Timeout:
        return "timeout";
    case Reason::Locked:
        return "locked";
    case Reason::NotSupported:
        return "not_supported";
    case Reason::NoDevice:
        return "no_device";
    case Reason::Stopping:
        return "stopping";
    case Reason::Interlocked:
        return "interlocked";
    }
    return "unknown";
}

Capabilities capabilities(Kind kind, std::optional<int> relayCount)
{
    Capabilities can;
    can.kind = kind;
    if (kind == Kind::Module) {
        can.outputs = kModuleOutputs;
        return can;
    }
    // An unknown count allows all 12, so early commands are not refused; a reported 16 becomes 12,
    // and -1 becomes 0, which refuses every relay number.
    can.relays = relayCount ? std::clamp(*relayCount, 0, kMostRelays) : kMostRelays;
    can.mode = true;
    return can;
}

bool targetTakes(Target target, Action action)
{
    switch (action) {
    case Action::On:
    case Action::Off:
        return true;
    case Action::Toggle:
        return target != Target::All;
    case Action::Pulse:
        return target == Target::Relay;
    }
    return false;
}

std::optional<Result> refusal(const Capabilities &can, const Command &command)
{
    const auto no = [&](const QString &why) {
        return Result{Reason::NotSupported,
                      QStringLiteral("%1 ignored: %2").arg(commandText(command), why), false};
    };
    if (!targetTakes(command.target, command.action)) {
        if (command.target == Target::All) return no(QStringLiteral("all takes ON or OFF"));
        // Past the check for All, only a pulse on an output or on the mode gets here, so this
        // sentence fits both.
        return no(QStringLiteral("only a relay pulses"));
    }
    const bool board = can.kind == Kind::Board;
    switch (command.target) {
    case Target::Relay:
        if (!board)
            return no(
                QStringLiteral("a Wi-Fi IO module has outputs 1 to %1 only").arg(can.outputs));
        // Numbers start at 1, so a Command left at its default number 0 is refused too.
        if (command.number < 1 || command.number > can.relays)
            return no(QStringLiteral("the board has relays 1 to %1").arg(can.relays));
        return std::nullopt;
    case Target::Output:
        if (board) return no(QStringLiteral("a relay board has no outputs"));
        if (command.number < 1 || command.number > can.outputs)
            return no(QStringLiteral("the module has outputs 1 to %1").arg(can.outputs));
        return std::nullopt;
    case Target::Mode:
        if (!can.mode)
            return no(
                QStringLiteral("a Wi-Fi IO module has outputs 1 to %1 only").arg(can.outputs));
        return std::nullopt;
    // Has no number to check, and both kinds take it.
    case Target::All:
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace core
