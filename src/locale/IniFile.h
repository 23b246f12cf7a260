// setting.ini: a reader and writer of the Windows profile (INI) format, as pure functions over the
// file's text and as file operations on the settings file in the program's folder.
#pragma once

#include <QString>

namespace loc
{

// Reads key in section of an INI text: section and key names match without regard to case,
// the value comes back with blanks (and one pair of enclosing quotes) removed on both sides and
// cut to size - 1 characters. An absent section or key gives the empty text.
QString iniReadText(const QString &text, const QString &section, const QString &key, int size);

// Sets key in section of an INI text and returns the new text. An existing key keeps its line;
// a new key goes after the last entry of its section; a new section goes at the end. Every
// other line (other sections, keys, comments, blank lines) stays as it was.
QString iniWriteText(const QString &text, const QString &section, const QString &key,
                     const QString &value);

// The settings file. Its path is formed afresh at each call: "<program folder>/setting.ini"
// when that folder is the running user's own and its owner may write it (and a settings file
// there is the user's too); otherwise, and always for an installed copy, the user's
// configuration folder.
QString settingsPath();
// The section used by both windows and its keys.
inline const QString kSectionTcpip = QStringLiteral("TCPIP");

QString ReadIni(const QString &section, const QString &key, int size);
// True when the file was written. The new file replaces the old one in one step, so a failure
// part way leaves the old file whole.
bool WriteIni(const QString &section, const QString &key, const QString &value);
// WriteIni on the file at path.
bool writeIniFile(const QString &path, const QString &section, const QString &key,
                  const QString &value);

} // namespace loc
