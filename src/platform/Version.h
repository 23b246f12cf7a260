// Program facts: the version and the application title shown by untitled message boxes.
#pragma once

#include <QString>

namespace platform {

inline constexpr int kVersionMajor = 1;
inline constexpr int kVersionMinor = 1;
inline constexpr int kVersionRevision = 14;

// "1.1.14": major, minor and revision as plain decimal numbers.
inline QString versionText()
{
    return QStringLiteral("%1.%2.%3").arg(kVersionMajor).arg(kVersionMinor).arg(kVersionRevision);
}

inline QString appTitle() { return QStringLiteral("Quessa"); }

} // namespace platform
