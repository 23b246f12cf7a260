// The language table: texts by key in Chinese and English from lang.txt, the current language
// and the lookup every window uses.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>

namespace loc
{

struct LanguageRow {
    QString Key;
    QString English; // language 2
    QString Chinese; // language 1
};

inline constexpr std::uint8_t kChinese = 1;
inline constexpr std::uint8_t kEnglish = 2;

// Global state, alive as long as the program.
QList<LanguageRow> &LanguageTable();
std::uint8_t CurrentLanguage();
void setCurrentLanguage(std::uint8_t lang);
// The language menu: Chinese becomes English and English Chinese; any other value stays.
void switchLanguage();
// Takes the language setting.ini keeps (key "LANG" of section "TCPIP"): one digit is a language;
// anything else, or nothing, keeps the language of the system locale.
void applyStoredLanguage();

// Pure: the rows of a lang.txt text. Empty lines and lines whose very first character is "'" or
// ";" are skipped; in every other line "///" becomes CR LF, then the line is split at "|" into
// key, Chinese and English (more fields ignored, missing ones empty, nothing trimmed).
QList<LanguageRow> parseLanguageText(const QString &text);
// The text of lang.txt's bytes: UTF-8 (with or without a byte-order mark), else GBK as saved
// on a Chinese system.
QString decodeLanguageFile(const QByteArray &bytes);
// Pure lookup: the first row whose key matches exactly; 1 Chinese, 2 English, other languages
// the empty text; a missing key gives the key itself.
QString lookup(const QList<LanguageRow> &table, std::uint8_t language, const QString &key);

// Sets CurrentLanguage from the system's default locale: Chinese (Taiwan, PRC) 1, else 2.
void DetectSystemLanguage();
// DetectSystemLanguage, then the table anew from "<program folder>/lang.txt"; a missing file
// leaves the table empty.
void LoadLanguageFile();
QString LangText(const QString &key);

} // namespace loc
