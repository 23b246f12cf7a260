// Log lines to standard error, written whole so that lines of one run never interleave.
#include "Log.h"

#include "platform/LogText.h"

#include <cstdio>

namespace bridge
{
namespace
{
bool g_verbose = false;
}

void logLine(const QString &text)
{
    // Names and replies from the LAN are in many lines: none may forge a line of its own or
    // drive the terminal.
    const QByteArray line = platform::escapedText(text).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

QString printable(const QString &text)
{
    constexpr qsizetype kMax = 120;
    return text.size() > kMax ? text.left(kMax) + QStringLiteral("...") : text;
}

void setVerbose(bool on)
{
    g_verbose = on;
}
bool isVerbose()
{
    return g_verbose;
}

} // namespace bridge
