// The board's state as JSON.
#include "BoardJson.h"

#include <QJsonArray>

namespace boardlink
{
namespace
{
// Writes a BoardState as a JSON object and merges a fresh report into a shown one. Both treat an
// empty optional as not reported: it becomes null in the JSON and leaves the shown value alone in
// the merge.
template <typename T> QJsonValue orNull(const std::optional<T> &value)
{
    return value ? QJsonValue(*value) : QJsonValue();
}
} // namespace

QJsonObject boardStateJson(const BoardState &state)
{
    QJsonArray relays;
    // An unknown count gives kRelayCount entries; the cap keeps n inside the relays array.
    const int count = std::min(state.relayCount.value_or(kRelayCount), kRelayCount);
    for (int n = 0; n < count; ++n)
        relays.append(orNull(state.relays[std::size_t(n)]));
    return {{QStringLiteral("relay_count"), orNull(state.relayCount)},
            {QStringLiteral("relays"), relays},
            {QStringLiteral("normal"), orNull(state.normal)},
            {QStringLiteral("bypass"), orNull(state.bypass)},
            {QStringLiteral("voltage"), orNull(state.volts)}};
}

void keepReported(BoardState &shown, const BoardState &fresh)
{
    const auto take = [](auto &to, const auto &from) {
        // A reported false is taken too: the test asks whether a value is there.
        if (from) to = from;
    };
    take(shown.relayCount, fresh.relayCount);
    for (std::size_t n = 0; n < shown.relays.size(); ++n)
        take(shown.relays[n], fresh.relays[n]);
    take(shown.normal, fresh.normal);
    take(shown.bypass, fresh.bypass);
    take(shown.volts, fresh.volts);
}

} // namespace boardlink
