// Numeric readings of Tag and settings texts.
#include "Tag.h"

#include <QVarLengthArray>

#include <charconv>

namespace platform
{

double textValue(const QString &text)
{
    int i = 0;
    const int n = text.size();
    while (i < n && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    // The characters read, in ASCII: a Tag is a short text, so this stays on the stack.
    QVarLengthArray<char, 32> digits;
    if (i < n && text[i] == u'-') digits.append('-');
    if (i < n && (text[i] == u'-' || text[i] == u'+')) ++i;
    bool seenDigit = false;
    bool seenPoint = false;
    for (; i < n; ++i) {
        const QChar c = text[i];
        if (c.unicode() >= u'0' && c.unicode() <= u'9') {
            digits.append(char(c.unicode()));
            seenDigit = true;
        } else if (c == u'.' && !seenPoint) {
            digits.append('.');
            seenPoint = true;
        } else {
            break;
        }
    }
    if (!seenDigit) return 0.0;
    double v = 0.0;
    const auto [end, error] = std::from_chars(digits.cbegin(), digits.cend(), v);
    return error == std::errc() && end == digits.cend() ? v : 0.0;
}

bool parseWholeNumber(const QString &text, long long *out)
{
    bool ok = false;
    const long long v = text.trimmed().toLongLong(&ok);
    if (ok && out) *out = v;
    return ok;
}

} // namespace platform
