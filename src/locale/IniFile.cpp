// INI text reading and writing with the profile functions' rules.
#include "IniFile.h"

#include "platform/Services.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace loc
{
namespace
{

struct Line {
    QString text;
    QString ending; // "\r\n", "\n" or "" for the last line without one
};

QList<Line> splitLines(const QString &text)
{
    QList<Line> lines;
    int start = 0;
    const int n = text.size();
    while (start < n) {
        int i = start;
        while (i < n && text[i] != u'\n' && text[i] != u'\r')
            ++i;
        Line l{text.mid(start, i - start), {}};
        if (i < n) {
            if (text[i] == u'\r' && i + 1 < n && text[i + 1] == u'\n') {
                l.ending = QStringLiteral("\r\n");
                i += 2;
            } else {
                l.ending = text.mid(i, 1);
                i += 1;
            }
        }
        lines.append(l);
        start = i;
    }
    return lines;
}

QString trimBlanks(const QString &s)
{
    int b = 0, e = s.size();
    while (b < e && (s[b] == u' ' || s[b] == u'\t'))
        ++b;
    while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t'))
        --e;
    return s.mid(b, e - b);
}

// "[name]" -> name, or a null string when the line is no section header.
QString sectionName(const QString &line)
{
    const QString t = trimBlanks(line);
    if (!t.startsWith(u'[')) return QString();
    const int close = t.indexOf(u']');
    if (close < 0) return QString();
    return trimBlanks(t.mid(1, close - 1)) + QString(""); // non-null
}

bool isEntry(const QString &line, QString *key, QString *value)
{
    const QString t = trimBlanks(line);
    if (t.isEmpty() || t.startsWith(u';') || t.startsWith(u'[')) return false;
    const int eq = t.indexOf(u'=');
    if (eq < 0) return false;
    if (key) *key = trimBlanks(t.left(eq));
    if (value) *value = trimBlanks(t.mid(eq + 1));
    return true;
}

bool sameName(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

QString join(const QList<Line> &lines)
{
    QString out;
    for (const Line &l : lines)
        out += l.text + l.ending;
    return out;
}

QString preferredEnding(const QList<Line> &lines)
{
    for (const Line &l : lines)
        if (!l.ending.isEmpty()) return l.ending;
    return QStringLiteral("\r\n");
}

} // namespace

QString iniReadText(const QString &text, const QString &section, const QString &key, int size)
{
    if (size <= 0) return QString();
    bool inSection = false;
    for (const Line &l : splitLines(text)) {
        const QString s = sectionName(l.text);
        if (!s.isNull()) {
            inSection = sameName(s, section);
            continue;
        }
        QString k, v;
        if (inSection && isEntry(l.text, &k, &v) && sameName(k, key)) {
            if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
                v = v.mid(1, v.size() - 2);
            return v.left(size - 1);
        }
    }
    return QString();
}

QString iniWriteText(const QString &text, const QString &section, const QString &key,
                     const QString &value)
{
    QList<Line> lines = splitLines(text);
    const QString eol = preferredEnding(lines);
    const QString entry = key + u'=' + value;

    int sectionLine = -1;
    int lastEntry = -1;
    for (int i = 0; i < lines.size(); ++i) {
        const QString s = sectionName(lines[i].text);
        if (!s.isNull()) {
            if (sectionLine >= 0) break; // past the end of our section
            if (sameName(s, section)) {
                sectionLine = i;
                lastEntry = i;
            }
            continue;
        }
        if (sectionLine < 0) continue;
        QString k;
        if (isEntry(lines[i].text, &k, nullptr)) {
            if (sameName(k, key)) {
                lines[i].text = entry;
                return join(lines);
            }
            lastEntry = i;
        } else if (!trimBlanks(lines[i].text).isEmpty()) {
            lastEntry = i; // comments inside the section stay above new keys
        }
    }

    if (sectionLine >= 0) {
        if (lines[lastEntry].ending.isEmpty()) lines[lastEntry].ending = eol;
        // A lone CR before an empty LF-ended line would read back as one CR LF, losing that
        // empty line: the new line then ends with CR LF.
        const int next = lastEntry + 1;
        const bool joinsNext = eol == u"\r" && next < lines.size() && lines[next].text.isEmpty() &&
                               lines[next].ending == u"\n";
        lines.insert(next, Line{entry, joinsNext ? QStringLiteral("\r\n") : eol});
        return join(lines);
    }
    if (!lines.isEmpty() && lines.last().ending.isEmpty()) lines.last().ending = eol;
    lines.append(Line{u'[' + section + u']', eol});
    lines.append(Line{entry, eol});
    return join(lines);
}

namespace
{
// An installed copy lies in "<prefix>/lib/quessa" beside the start script "<prefix>/bin/quessa".
bool isInstalledFolder(const QString &dir)
{
    const QString d = QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
    return d.endsWith(QStringLiteral("/lib/quessa")) &&
           QFileInfo::exists(d + QStringLiteral("/../../bin/quessa"));
}

// A copy keeps its settings beside itself only in a folder that is the running user's own and
// open for writing by its owner. What root may write says nothing here: one run as root must
// neither claim an installed folder nor leave a file that the folder's owner can no longer save.
bool keepsSettingsBeside(const QString &dir, const QString &file)
{
    const QFileInfo folder(dir);
    if (!folder.isDir() || isInstalledFolder(dir)) return false;
#ifdef Q_OS_UNIX
    const uint me = uint(::geteuid());
    if (folder.ownerId() != me || !(folder.permissions() & QFile::WriteOwner)) return false;
    const QFileInfo f(file);
    return !f.exists() || f.ownerId() == me;
#else
    Q_UNUSED(file);
    return folder.isWritable();
#endif
}
} // namespace

QString settingsPath()
{
    const QString local = platform::appDir() + QStringLiteral("/setting.ini");
    if (keepsSettingsBeside(platform::appDir(), local)) return local;
    // An installed copy, or a folder that is someone else's: the user's configuration folder.
    const QString cfg = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    if (cfg.isEmpty()) return local;
    return cfg + QStringLiteral("/setting.ini");
}

QString ReadIni(const QString &section, const QString &key, int size)
{
    QFile f(settingsPath());
    if (!f.open(QIODevice::ReadOnly)) return QString();
    // Latin-1 keeps every byte of the file as it is; the values the program uses are ASCII.
    return iniReadText(QString::fromLatin1(f.readAll()), section, key, size);
}

bool WriteIni(const QString &section, const QString &key, const QString &value)
{
    return writeIniFile(settingsPath(), section, key, value);
}

bool writeIniFile(const QString &path, const QString &section, const QString &key,
                  const QString &value)
{
    QString text;
    {
        QFile f(path);
        if (f.exists()) {
            if (!f.open(QIODevice::ReadOnly)) return false;
            text = QString::fromLatin1(f.readAll());
        }
    }
    // A settings file marked read-only stays as it is, whoever runs the program.
    const QFileInfo info(path);
    if (info.exists() &&
        !(info.permissions() & (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther)))
        return false;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile out(path);
    // Never written in place: without room for a new file beside it, a full disk would leave
    // the old one cut short. No temporary file, no write.
    out.setDirectWriteFallback(false);
    if (!out.open(QIODevice::WriteOnly)) return false;
    const QByteArray bytes = iniWriteText(text, section, key, value).toLatin1();
    // The bytes wait in the file's buffer; commit() would rename the new file over the old one
    // even when a full disk cut writing them short, so they are flushed and checked first.
    if (out.write(bytes) != bytes.size() || !out.flush()) {
        out.cancelWriting();
        return false;
    }
    return out.commit();
}

} // namespace loc
