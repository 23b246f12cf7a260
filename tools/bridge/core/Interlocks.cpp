// The interlock rule over commands.
#include "Interlocks.h"

namespace core
{

// Matches commands to group members by device ID and number, and builds the switch-offs a group
// needs; nothing here sends a command or keeps state. A command for the whole board (Target::All)
// matches no single member, so groupSwitchingOn passes it by and groupBrokenByAll has to catch it.
bool addresses(const Command &command, const Member &member)
{
    return command.device == member.device && command.number == member.number &&
           (command.target == Target::Relay || command.target == Target::Output);
}

bool mayLeaveOn(const Command &command)
{
    return command.action != Action::Off;
}

int groupSwitchingOn(const QList<InterlockGroup> &groups, const Command &command)
{
    if (!mayLeaveOn(command)) return -1;
    for (qsizetype g = 0; g < groups.size(); ++g) {
        for (const Member &member : groups[g].members)
            if (addresses(command, member)) return int(g);
    }
    return -1;
}

std::optional<int> groupBrokenByAll(const QList<InterlockGroup> &groups, const Command &command)
{
    if (command.target != Target::All || command.action != Action::On) return std::nullopt;
    for (qsizetype g = 0; g < groups.size(); ++g) {
        int here = 0;
        for (const Member &member : groups[g].members)
            here += member.device == command.device ? 1 : 0;
        // With hall:1 and hall:3 in one group, `all on` for hall counts 2 and returns that group;
        // a single member on the board breaks nothing by itself.
        if (here >= 2) return int(g);
    }
    return std::nullopt;
}

QList<Command> offsBefore(const InterlockGroup &group, const Command &command,
                          const std::function<Kind(const QString &device)> &kindOf)
{
    QList<Command> offs;
    for (const Member &member : group.members) {
        // The member about to be switched on gets no off of its own.
        if (addresses(command, member)) continue;
        Command off;
        off.device = member.device;
        // A member stores only a number, so the kind of its device decides whether that number
        // means an output or a relay.
        off.target = kindOf(member.device) == Kind::Module ? Target::Output : Target::Relay;
        off.number = member.number;
        off.action = Action::Off;
        off.who.face = QStringLiteral("interlock");
        off.who.label = QStringLiteral("interlock: %1").arg(group.name);
        offs.append(off);
    }
    return offs;
}

} // namespace core
