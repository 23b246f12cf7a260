// Escaping outside text for log lines and terminals.
#include "LogText.h"

#include <QChar>

namespace platform
{

namespace
{
// Rewrites text by deciding on whole code points, not on UTF-16 units. The loop joins a surrogate
// pair first, asks this test by Unicode category, then copies the units or writes an escape in
// plain ASCII.
bool needsEscape(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}
} // namespace

QString escapedText(QStringView text)
{
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t c = text[i].unicode();
        // The bound check comes before the read of the next unit. A high surrogate at the end
        // stays alone and is escaped by its own category.
        const bool pair = QChar::isHighSurrogate(c) && i + 1 < n && text[i + 1].isLowSurrogate();
        if (pair) c = QChar::surrogateToUcs4(text[i], text[i + 1]);
        if (!needsEscape(c)) {
            out += text[i];
            if (pair) out += text[++i];
            continue;
        }
        // Skips the low half, which would otherwise be escaped again as a lone surrogate.
        if (pair) ++i;
        switch (c) {
        case U'\n':
            out += QLatin1String("\\n");
            break;
        case U'\r':
            out += QLatin1String("\\r");
            break;
        case U'\t':
            out += QLatin1String("\\t");
            break;
        default: {
            const QString digits = QString::number(uint(c), 16).toUpper();
            out += c <= 0xFF ? QLatin1String("\\x") + digits.rightJustified(2, u'0')
                             : QLatin1String("\\u{") + digits.rightJustified(4, u'0') + u'}';
        }
        }
    }
    return out;
}

} // namespace platform
