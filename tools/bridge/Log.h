// The bridge's log: one line per event on standard error, where systemd's journal picks it up.
#pragma once

#include <QString>

namespace bridge
{

void logLine(const QString &text);

// Outside text (a topic, a payload) fit for one log line: control characters as '?', at most
// 120 characters.
QString printable(const QString &text);

// --verbose: frames on the device links and the MQTT library's own lines as well.
void setVerbose(bool on);
bool isVerbose();

} // namespace bridge
