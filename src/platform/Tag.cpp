// Numeric readings of Tag and settings texts.
#include "Tag.h"

namespace platform {

double textValue(const QString &text)
{
    int i = 0;
    const int n = text.size();
    while (i < n && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    QString digits;
    if (i < n && (text[i] == u'-' || text[i] == u'+'))
        digits += text[i++];
    bool seenDigit = false;
    bool seenPoint = false;
    for (; i < n; ++i) {
        const QChar c = text[i];
        if (c.isDigit() && c.unicode() < 128) {
            digits += c;
            seenDigit = true;
        } else if (c == u'.' && !seenPoint) {
            digits += c;
            seenPoint = true;
        } else {
            break;
        }
    }
    if (!seenDigit)
        return 0.0;
    bool ok = false;
    const double v = digits.toDouble(&ok);
    return ok ? v : 0.0;
}

bool parseWholeNumber(const QString &text, long long *out)
{
    bool ok = false;
    const long long v = text.trimmed().toLongLong(&ok);
    if (ok && out)
        *out = v;
    return ok;
}

} // namespace platform
