// Outside text (a device's name, a reply, a topic) made safe for one line of a log or a
// terminal: no line breaks, no escape sequences, nothing invisible.
#pragma once

#include <QString>
#include <QStringView>

namespace platform
{

// Line feed, carriage return and tab as \n, \r, \t; every other control character (C0, DEL,
// C1), format character (bidirectional overrides, zero-width marks), line and paragraph
// separator and lone surrogate as \xHH (up to FF) or \u{HHHH}. Everything else, backslashes
// included, stays as it is, so that text without such characters is unchanged and escaping
// twice changes nothing more.
QString escapedText(QStringView text);

} // namespace platform
