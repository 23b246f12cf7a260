// Tag texts: the small state a control keeps as free text, and the numeric reading of such texts.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

namespace platform
{

inline QString tag(const QObject *o)
{
    return o ? o->property("Tag").toString() : QString();
}

inline void setTag(QObject *o, const QString &text)
{
    if (o) o->setProperty("Tag", text);
}

// The numeric value of a text the way the old basic runtime reads it: leading blanks skipped,
// then an optional sign, digits and one decimal point; reading stops at the first other
// character, and a text without digits is 0 ("12ab" -> 12, "abc" -> 0, " 2" -> 2).
double textValue(const QString &text);

// textValue() of an object's Tag.
inline double tagValue(const QObject *o)
{
    return textValue(tag(o));
}

// Strict reading of a whole number (surrounding blanks allowed); nullopt when the text is not one.
bool parseWholeNumber(const QString &text, long long *out);

} // namespace platform
