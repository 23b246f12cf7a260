// Interlock groups: relays (on one board or across boards) of which at most one may be on. The
// rule as pure functions over commands, so that Devices applies it to every face alike: which
// group a command switching something on belongs to, and what must be off before it is sent.
#pragma once

#include "Command.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace core
{

// One relay of a board, or one output of a module: "hall:3".
struct Member {
    QString device;
    int number = 0;
    friend bool operator==(const Member &, const Member &) = default;
};

struct InterlockGroup {
    QString name;
    QList<Member> members;
    friend bool operator==(const InterlockGroup &, const InterlockGroup &) = default;
};

// Whether a command addresses this member (a relay or an output of that number).
bool addresses(const Command &command, const Member &member);

// Whether the command may leave its target on: on, toggle and pulse do, off never does.
bool mayLeaveOn(const Command &command);

// The index of the group whose member the command may switch on, or -1. A member belongs to
// one group at most (the config reader refuses more).
int groupSwitchingOn(const QList<InterlockGroup> &groups, const Command &command);

// `all on` on a board holding two or more members of one group: the group it would break.
std::optional<int> groupBrokenByAll(const QList<InterlockGroup> &groups, const Command &command);

// The switch-offs that must be confirmed before command (of group) is sent: every other member.
QList<Command> offsBefore(const InterlockGroup &group, const Command &command,
                          const std::function<Kind(const QString &device)> &kindOf);

} // namespace core
