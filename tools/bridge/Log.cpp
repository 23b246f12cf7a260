// Log lines to standard error, written whole so that lines of one run never interleave.
#include "Log.h"

#include <cstdio>

namespace bridge
{
namespace
{
bool g_verbose = false;
}

void logLine(const QString &text)
{
    const QByteArray line = text.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

QString printable(const QString &text)
{
    constexpr qsizetype kMax = 120;
    QString out = text.left(kMax);
    for (QChar &c : out) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Separator_Line ||
            c.category() == QChar::Separator_Paragraph)
            c = QLatin1Char('?');
    }
    if (text.size() > kMax) out += QStringLiteral("...");
    return out;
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
