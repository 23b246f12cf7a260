// The newest-wish-wins rule for waiting commands.
#include "CommandQueue.h"

namespace bridge
{

namespace
{
bool sameTarget(const Wish &a, const Wish &b)
{
    return a.target == b.target && a.number == b.number;
}

// Whether running `newer` after `older` leaves nothing of what older did.
bool covers(const Wish &newer, const Wish &older)
{
    if (newer.target == CommandTarget::All) return older.target != CommandTarget::Bypass;
    return sameTarget(newer, older);
}
} // namespace

QString wishText(const Wish &wish)
{
    const QString word = commandWordText(wish.word);
    switch (wish.target) {
    case CommandTarget::Relay:
        if (wish.pulseMs > 0)
            return QStringLiteral("relay %1 pulse %2 ms").arg(wish.number).arg(wish.pulseMs);
        return QStringLiteral("relay %1 %2").arg(wish.number).arg(word);
    case CommandTarget::Output:
        return QStringLiteral("output %1 %2").arg(wish.number).arg(word);
    case CommandTarget::All:
        return QStringLiteral("all ") + word;
    case CommandTarget::Bypass:
        return QStringLiteral("bypass ") + word;
    }
    return word;
}

Merge mergeWish(const QList<Wish> &waiting, const Wish &wish)
{
    Merge merge;
    if (wish.word != CommandWord::Toggle) {
        for (qsizetype i = 0; i < waiting.size(); ++i) {
            if (covers(wish, waiting[i])) merge.replaced.append(i);
        }
        merge.append = wish;
        return merge;
    }
    // The last waiting command that sets this target decides what the TOGGLE flips. An `all`
    // waiting before any such command sets it too; the TOGGLE then simply runs after it.
    for (qsizetype i = waiting.size() - 1; i >= 0; --i) {
        const Wish &older = waiting[i];
        if (sameTarget(older, wish)) {
            merge.replaced.append(i);
            if (older.word != CommandWord::Toggle) {
                merge.append = wish;
                merge.append->word =
                    older.word == CommandWord::On ? CommandWord::Off : CommandWord::On;
            }
            return merge;
        }
        if (older.target == CommandTarget::All && wish.target != CommandTarget::Bypass) break;
    }
    merge.append = wish;
    return merge;
}

} // namespace bridge
