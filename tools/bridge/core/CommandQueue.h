// The rule for commands that wait while a device is busy, as a pure function: the newest wish
// for a target wins. A burst of commands to a device that answers slowly then ends in the state
// of its last command, and at most one command per target ever waits.
#pragma once

#include "Command.h"

#include <QList>

#include <optional>

namespace core
{

// What a newer command does to the commands waiting for the device (the running one is never
// among them: it is not interrupted).
struct Merge {
    // Positions in the waiting list, ascending: these end without running (Replaced).
    QList<qsizetype> replaced;
    // What joins the end of the list. A TOGGLE after a waiting command for its target becomes
    // the word that flips what that command would leave (a pulse leaves the relay off); after
    // a waiting TOGGLE it undoes it, and nothing joins.
    std::optional<Command> append;
};

// ON, OFF and a pulse replace every waiting command for their target, `all` every waiting
// relay, output and `all` command (not Bypass). A TOGGLE flips what the waiting command for its
// target would leave; with none waiting, it flips what the device reports when it runs.
Merge mergeCommand(const QList<Command> &waiting, const Command &command);

} // namespace core
