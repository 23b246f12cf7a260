// The module's state as JSON.
#include "ModuleJson.h"

#include <QJsonArray>

namespace wifiio
{
namespace
{
// Turns each optional output and input value into one JSON array slot, and merges a fresh report
// into a state already held.
template <typename Values> QJsonArray states(const Values &values)
{
    QJsonArray a;
    for (const std::optional<bool> &v : values)
        a.append(v ? QJsonValue(*v) : QJsonValue());
    return a;
}
template <typename Values> void take(Values &to, const Values &from)
{
    // Tests presence, not the value: a reported false replaces true, while an empty slot leaves
    // the old value.
    for (std::size_t n = 0; n < to.size(); ++n)
        if (from[n]) to[n] = from[n];
}
} // namespace

QJsonObject moduleStateJson(const ModuleState &state)
{
    return {{QStringLiteral("outputs"), states(state.outputs)},
            {QStringLiteral("inputs"), states(state.inputs)}};
}

void keepReported(ModuleState &shown, const ModuleState &fresh)
{
    take(shown.outputs, fresh.outputs);
    take(shown.inputs, fresh.inputs);
}

} // namespace wifiio
