// A Wi-Fi IO module's reported state as JSON, the shape quessa-cli's --json and the bridge's web
// API share.
#pragma once

#include "ModuleSession.h"

#include <QJsonObject>

namespace wifiio
{

// {"outputs": [5], "inputs": [2]}: true, false, or null where the module has not reported it.
QJsonObject moduleStateJson(const ModuleState &state);

// Takes into `shown` every value `fresh` holds, keeping those it does not.
void keepReported(ModuleState &shown, const ModuleState &fresh);

} // namespace wifiio
