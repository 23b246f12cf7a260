// The newest-wish-wins rule for waiting commands.
#include "CommandQueue.h"

namespace core
{

namespace
{
// Whether running `newer` after `older` leaves nothing of what older did.
bool covers(const Command &newer, const Command &older)
{
    if (newer.target == Target::All) return older.target != Target::Mode;
    return newer.sameTarget(older);
}
} // namespace

Merge mergeCommand(const QList<Command> &waiting, const Command &command)
{
    Merge merge;
    if (command.action != Action::Toggle) {
        for (qsizetype i = 0; i < waiting.size(); ++i) {
            if (covers(command, waiting[i])) merge.replaced.append(i);
        }
        merge.append = command;
        return merge;
    }
    // The last waiting command that sets this target decides what the TOGGLE flips. An `all`
    // waiting before any such command sets it too; the TOGGLE then simply runs after it.
    for (qsizetype i = waiting.size() - 1; i >= 0; --i) {
        const Command &older = waiting[i];
        if (older.sameTarget(command)) {
            merge.replaced.append(i);
            if (const std::optional<bool> left = older.leaves()) {
                merge.append = command;
                merge.append->action = *left ? Action::Off : Action::On;
            }
            return merge;
        }
        if (older.target == Target::All && command.target != Target::Mode) break;
    }
    merge.append = command;
    return merge;
}

} // namespace core
