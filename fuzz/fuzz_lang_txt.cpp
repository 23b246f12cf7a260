// Fuzz target: the bytes of lang.txt through decoding, the table's rows and the text lookup.
#include "FuzzCheck.h"
#include "locale/LanguageTable.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>

using namespace loc;

namespace
{

// The lines of a text: CR LF, a lone CR and a lone LF each end one; no empty line after the
// last line end.
QList<QString> linesOf(const QString &text)
{
    QList<QString> lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    while (start < n) {
        qsizetype i = start;
        while (i < n && text[i] != u'\r' && text[i] != u'\n')
            ++i;
        lines.append(text.mid(start, i - start));
        if (i < n && text[i] == u'\r' && i + 1 < n && text[i + 1] == u'\n')
            i += 2;
        else if (i < n)
            ++i;
        start = i;
    }
    return lines;
}

bool isDataLine(const QString &line)
{
    return !line.isEmpty() && line.front() != u'\'' && line.front() != u';';
}

// A field's only line breaks are the CR LF pairs that "///" became.
void checkField(const QString &f)
{
    FUZZ_CHECK(!f.contains(u'|'));
    FUZZ_CHECK(!f.contains(QStringLiteral("///")));
    for (qsizetype i = 0; i < f.size(); ++i) {
        if (f[i] == u'\r') FUZZ_CHECK(i + 1 < f.size() && f[i + 1] == u'\n');
        if (f[i] == u'\n') FUZZ_CHECK(i > 0 && f[i - 1] == u'\r');
    }
}

QString unbreak(QString s)
{
    return s.replace(QStringLiteral("\r\n"), QStringLiteral("///"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString text = decodeLanguageFile(bytes);

    // Decoding is stable: the same text saved as UTF-8 reads back unchanged.
    if (!text.startsWith(QChar(0xFEFF))) FUZZ_CHECK(decodeLanguageFile(text.toUtf8()) == text);
    if (!bytes.startsWith("\xEF\xBB\xBF") &&
        !QString::fromUtf8(bytes).contains(QChar::ReplacementCharacter))
        FUZZ_CHECK(text == QString::fromUtf8(bytes));

    const QList<LanguageRow> rows = parseLanguageText(text);

    // One row per data line, in order, and the row's fields put back together give the line.
    QList<QString> dataLines;
    for (const QString &line : linesOf(text)) {
        if (isDataLine(line)) dataLines.append(line);
    }
    FUZZ_CHECK(rows.size() == dataLines.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const LanguageRow &r = rows[i];
        checkField(r.Key);
        checkField(r.Chinese);
        checkField(r.English);
        const QString line = dataLines[i];
        const qsizetype bars = line.count(u'|');
        const QString joined = unbreak(r.Key + u'|' + r.Chinese + u'|' + r.English);
        if (bars == 0)
            FUZZ_CHECK(joined == line + QStringLiteral("||"));
        else if (bars == 1)
            FUZZ_CHECK(joined == line + u'|');
        else
            FUZZ_CHECK(line.startsWith(joined) &&
                       (line.size() == joined.size() || line[joined.size()] == u'|'));
    }

    // Lookups: the first row of a key wins; languages other than 1 and 2 give the empty text;
    // a key the table lacks comes back as itself. Checked for the first rows and the last one,
    // so a 64 KB table stays quick.
    QHash<QString, qsizetype> first;
    for (qsizetype i = 0; i < rows.size(); ++i)
        first.insert(rows[i].Key, std::min(first.value(rows[i].Key, i), i));
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (i >= 32 && i != rows.size() - 1) continue;
        const LanguageRow &winner = rows[first.value(rows[i].Key)];
        FUZZ_CHECK(lookup(rows, kChinese, rows[i].Key) == winner.Chinese);
        FUZZ_CHECK(lookup(rows, kEnglish, rows[i].Key) == winner.English);
        FUZZ_CHECK(lookup(rows, 0, rows[i].Key).isEmpty());
        FUZZ_CHECK(lookup(rows, 3, rows[i].Key).isEmpty());
    }
    for (const QString &key : {QStringLiteral("lang_appname"), QStringLiteral("lang_help")}) {
        if (!first.contains(key)) FUZZ_CHECK(lookup(rows, kEnglish, key) == key);
    }
    return 0;
}
