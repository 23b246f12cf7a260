// The bridge's log: one line per event on standard error, where systemd's journal picks it up.
#pragma once

#include <QString>

namespace bridge
{

// One line; control characters in it are escaped (platform::escapedText), so outside text
// may go into it as it came.
void logLine(const QString &text);

// Outside text (a topic, a payload) cut to at most 120 characters for a log line.
QString printable(const QString &text);

// --verbose: frames on the device links and the MQTT library's own lines as well.
void setVerbose(bool on);
bool isVerbose();

} // namespace bridge
