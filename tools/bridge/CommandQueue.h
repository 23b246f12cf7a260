// The rule for commands that wait while a device is busy, as a pure function: the newest wish
// for a target wins. A burst of commands to a device that answers slowly then ends in the state
// of its last command, and at most one command per target ever waits.
#pragma once

#include "Topics.h"

#include <QList>
#include <QString>

#include <optional>

namespace bridge
{

// One command for one device: what it acts on and the word.
struct Wish {
    CommandTarget target = CommandTarget::Relay;
    int number = 0; // relay or output; 0 for all and Bypass
    CommandWord word = CommandWord::On;
    // A relay's pulse: ON, held this long, then OFF (0: none). Waiting, it counts as ON.
    int pulseMs = 0;
    friend bool operator==(const Wish &, const Wish &) = default;
};

// "relay 3 ON", "all OFF", "bypass TOGGLE", "output 2 ON": how log lines name a command.
QString wishText(const Wish &wish);

// What a newer wish does to the commands waiting for the device (the running one is never
// among them: it is not interrupted).
struct Merge {
    // Positions in the waiting list, ascending: these end without running.
    QList<qsizetype> replaced;
    // What joins the end of the list. A TOGGLE after a waiting ON or OFF for its target becomes
    // the other word; after a waiting TOGGLE it undoes it, and nothing joins.
    std::optional<Wish> append;
};

// ON and OFF replace every waiting command for their target, `all` every waiting relay, output
// and `all` command (not Bypass). A TOGGLE flips what the waiting command for its target would
// leave; with none waiting, it flips what the device reports when it runs.
Merge mergeWish(const QList<Wish> &waiting, const Wish &wish);

} // namespace bridge
