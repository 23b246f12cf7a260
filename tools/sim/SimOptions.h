// Device settings of the simulator program as "key=value,flag,..." texts.
#pragma once

#include <QString>

namespace sim
{

class RelayBoard;
class WifiIoModule;

// Apply one --board / --module text to a device. False, with *error set, on an unknown key or
// a bad value; keys met before the bad one are applied.
bool applyBoardOptions(RelayBoard &board, const QString &text, QString *error);
bool applyModuleOptions(WifiIoModule &module, const QString &text, QString *error);

// The key list printed by --help.
QString deviceOptionsHelp();

} // namespace sim
