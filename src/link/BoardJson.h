// A relay board's reported state as JSON: the one shape that quessa-cli's --json, the bridge's
// web API and its push share, so that a field means the same everywhere.
#pragma once

#include "BoardSession.h"

#include <QJsonObject>

namespace boardlink
{

// {"relay_count", "relays": [...], "normal", "bypass", "voltage"}. What the board has not
// reported is null, never guessed. "relays" is relay_count long (at most twelve; twelve while the
// count is unknown), relay 1 first.
QJsonObject boardStateJson(const BoardState &state);

// Takes into `shown` every value `fresh` holds, keeping those it does not: what a view shows
// after the session forgot the board's state (a new link) and before the board reports again.
void keepReported(BoardState &shown, const BoardState &fresh);

} // namespace boardlink
