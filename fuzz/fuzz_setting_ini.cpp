// Fuzz target: setting.ini text through a write of one key and reads of it. The input is
// "section\nkey\nvalue\n" followed by the file's bytes; names keep only the characters a
// settings name is made of, and the value loses its line breaks, as the program's own values.
#include "FuzzCheck.h"
#include "locale/IniFile.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>

using namespace loc;

namespace
{

struct Line {
    QString text;
    QString ending;
    friend bool operator==(const Line &, const Line &) = default;
};

QList<Line> linesOf(const QString &text)
{
    QList<Line> lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    while (start < n) {
        qsizetype i = start;
        while (i < n && text[i] != u'\r' && text[i] != u'\n')
            ++i;
        Line l{text.mid(start, i - start), {}};
        if (i < n && text[i] == u'\r' && i + 1 < n && text[i + 1] == u'\n')
            l.ending = QStringLiteral("\r\n");
        else if (i < n)
            l.ending = text.mid(i, 1);
        lines.append(l);
        start = i + l.ending.size();
    }
    return lines;
}

QString nameFrom(const QByteArray &raw, const char *fallback)
{
    QString s;
    for (char c : raw) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '.' || c == '-')
            s.append(QLatin1Char(c));
    }
    return s.isEmpty() ? QString::fromLatin1(fallback) : s;
}

QString trimmed(const QString &s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && (s[b] == u' ' || s[b] == u'\t'))
        ++b;
    while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t'))
        --e;
    return s.mid(b, e - b);
}

// What a read gives for a written value: blanks gone on both sides, then one pair of
// enclosing quotes.
QString readBack(const QString &value)
{
    QString v = trimmed(value);
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
        v = v.mid(1, v.size() - 2);
    return v;
}

// Apart from the key's own line, the write keeps every line and its ending; a new line may
// only give the line before it the line end that it lacked at the end of the file.
void checkOtherLinesKept(const QString &before, const QString &after, const QString &section,
                         const QString &entry)
{
    const QList<Line> in = linesOf(before);
    const QList<Line> out = linesOf(after);
    const qsizetype d = out.size() - in.size();
    qsizetype p = 0;
    while (p < in.size() && p < out.size() && in[p] == out[p])
        ++p;

    if (d == 0) { // the key's line replaced in place
        if (p == in.size()) return;
        FUZZ_CHECK(out[p].text == entry && out[p].ending == in[p].ending);
        for (qsizetype i = p + 1; i < in.size(); ++i)
            FUZZ_CHECK(in[i] == out[i]);
        return;
    }
    FUZZ_CHECK(d == 1 || d == 2);
    qsizetype at = p; // where the new lines start in out
    if (p < in.size() && !(d == 1 && out[p].text == entry)) {
        // The last line got a line end so that something can follow it.
        FUZZ_CHECK(p == in.size() - 1 && in[p].ending.isEmpty() && in[p].text == out[p].text &&
                   !out[p].ending.isEmpty());
        at = p + 1;
    }
    if (d == 2) {
        FUZZ_CHECK(at == in.size()); // a new section only at the end
        FUZZ_CHECK(out[at].text == u'[' + section + u']' && out[at + 1].text == entry);
        FUZZ_CHECK(!out[at].ending.isEmpty() && !out[at + 1].ending.isEmpty());
        return;
    }
    FUZZ_CHECK(out[at].text == entry && !out[at].ending.isEmpty());
    for (qsizetype i = at; i < in.size(); ++i)
        FUZZ_CHECK(in[i] == out[i + 1]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    QByteArray parts[3];
    for (QByteArray &part : parts) {
        const qsizetype nl = input.indexOf('\n');
        if (nl < 0) break;
        part = input.left(nl);
        input.remove(0, nl + 1);
    }
    const QString section = nameFrom(parts[0], "TCPIP");
    const QString key = nameFrom(parts[1], "LANG");
    QString value = QString::fromLatin1(parts[2]);
    value.remove(u'\r');
    value.remove(u'\n');
    // Read and written as Latin-1, like the settings file.
    const QString file = QString::fromLatin1(input);

    // Reads never fail, whatever the file holds, and a small buffer only cuts.
    const QString old = iniReadText(file, section, key, 1 << 20);
    FUZZ_CHECK(iniReadText(file, section, key, 20) == old.left(19));
    FUZZ_CHECK(iniReadText(file, section, key, 0).isEmpty());

    const QString written = iniWriteText(file, section, key, value);
    const QString expected = readBack(value);
    FUZZ_CHECK(iniReadText(written, section, key, int(expected.size()) + 1) == expected);
    FUZZ_CHECK(iniReadText(written, section.toLower(), key.toUpper(), 1 << 20) == expected);
    FUZZ_CHECK(iniReadText(written, section, key, 2) == expected.left(1));
    checkOtherLinesKept(file, written, section, key + u'=' + value);

    // The same write again changes nothing; the text stays Latin-1.
    FUZZ_CHECK(iniWriteText(written, section, key, value) == written);
    FUZZ_CHECK(QString::fromLatin1(written.toLatin1()) == written);
    return 0;
}
