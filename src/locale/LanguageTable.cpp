// lang.txt reading and the text lookup.
#include "LanguageTable.h"
#include "IniFile.h"

#include "platform/Services.h"

#include <QFile>
#include <QStringDecoder>

namespace loc
{

// Turns lang.txt into rows and answers text lookups by key in the current language. Loading sets
// the language from the system locale, then decodes the bytes, parses them and replaces the whole
// table. Because loading resets the language, the stored choice from setting.ini has to be applied
// after it, or it is lost. The table and the language are function-local statics, made on first
// use and shared by all callers.
QList<LanguageRow> &LanguageTable()
{
    static QList<LanguageRow> table;
    return table;
}

namespace
{
std::uint8_t &currentLanguageRef()
{
    static std::uint8_t lang = kEnglish;
    return lang;
}
} // namespace

std::uint8_t CurrentLanguage()
{
    return currentLanguageRef();
}
void setCurrentLanguage(std::uint8_t lang)
{
    currentLanguageRef() = lang;
}

void switchLanguage()
{
    if (CurrentLanguage() == kChinese)
        setCurrentLanguage(kEnglish);
    else if (CurrentLanguage() == kEnglish)
        setCurrentLanguage(kChinese);
}

QList<LanguageRow> parseLanguageText(const QString &text)
{
    QList<LanguageRow> rows;
    int start = 0;
    const int n = text.size();
    while (start < n) {
        int i = start;
        while (i < n && text[i] != u'\r' && text[i] != u'\n')
            ++i;
        QString line = text.mid(start, i - start);
        // CR LF is stepped over as one line end, a lone CR or LF likewise: in "a\r\nb" the next
        // line starts at index 3.
        if (i < n && text[i] == u'\r' && i + 1 < n && text[i + 1] == u'\n')
            i += 2;
        else if (i < n)
            i += 1;
        start = i;

        if (line.isEmpty() || line.front() == u'\'' || line.front() == u';') continue;
        line.replace(QStringLiteral("///"), QStringLiteral("\r\n"));
        const QStringList f = line.split(u'|');
        LanguageRow row;
        // value() gives an empty text past the last field, so "k|x" yields key k, Chinese x and no
        // English. The file has Chinese before English, the reverse of the struct's order.
        row.Key = f.value(0);
        row.Chinese = f.value(1);
        row.English = f.value(2);
        rows.append(row);
    }
    return rows;
}

QString decodeLanguageFile(const QByteArray &bytes)
{
    QByteArray b = bytes;
    if (b.startsWith("\xEF\xBB\xBF")) b.remove(0, 3);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(b);
    // UTF-8 is tried first because GBK text seldom passes as valid UTF-8, while a GB18030 decoder
    // can accept UTF-8 bytes and give wrong characters.
    if (!utf8.hasError()) return text;
    QStringDecoder gbk("GB18030");
    // Whether this decoder exists depends on how Qt was built; without it the system's local
    // encoding is used.
    if (gbk.isValid()) {
        text = gbk.decode(b);
        if (!gbk.hasError()) return text;
    }
    return QString::fromLocal8Bit(b);
}

QString lookup(const QList<LanguageRow> &table, std::uint8_t language, const QString &key)
{
    for (const LanguageRow &row : table) {
        if (row.Key == key) {
            if (language == kChinese) return row.Chinese;
            if (language == kEnglish) return row.English;
            return QString();
        }
    }
    return key;
}

void DetectSystemLanguage()
{
    const int id = platform::defaultLocaleId();
    setCurrentLanguage(id == platform::kLocaleChineseTaiwan || id == platform::kLocaleChinesePrc
                           ? kChinese
                           : kEnglish);
}

void LoadLanguageFile()
{
    DetectSystemLanguage();
    QFile f(platform::appDir() + QStringLiteral("/lang.txt"));
    if (!f.open(QIODevice::ReadOnly)) {
        LanguageTable().clear();
        return;
    }
    LanguageTable() = parseLanguageText(decodeLanguageFile(f.readAll()));
}

QString LangText(const QString &key)
{
    return lookup(LanguageTable(), CurrentLanguage(), key);
}

void applyStoredLanguage()
{
    // At most one character comes back.
    const QString lang = ReadIni(kSectionTcpip, QStringLiteral("LANG"), 2);
    // The digit is not limited to 1 and 2: "3" sets language 3, for which lookup gives empty texts
    // for the keys it finds.
    if (!lang.isEmpty() && lang.at(0) >= u'0' && lang.at(0) <= u'9')
        setCurrentLanguage(std::uint8_t(lang.at(0).unicode() - u'0'));
}

} // namespace loc
