// Tests that the program's own files are in place: built-in pictures, and lang.txt and the
// JPEGs copied beside the executables.
#include "../locale/LangKeys.h"
#include "BuiltinPictures.h"

#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QSet>
#include <QStringDecoder>
#include <QTest>

// Checks what the program needs at run time: the pictures compiled into it, the JPEGs in its
// folder and the language file. The picture tests and the key test are table-driven: Qt Test calls
// the _data slot first and then the slot of the same name once per row. Both language tests go
// through readLanguageRows(), which reads lang.txt anew at each call and reports the first thing
// wrong through its argument. The slots share no state, so their order does not matter.
class tst_ProgramFiles : public QObject
{
    Q_OBJECT

  private slots:
    void builtinPicture_data();
    void builtinPicture();
    void pictureBesideExecutable_data();
    void pictureBesideExecutable();
    void languageFileFormat();
    void languageFileHasKey_data();
    void languageFileHasKey();

  private:
    // The three fields of a line in file order; readLanguageRows() fills them by position, so the
    // order of the members matters.
    struct Row {
        QString key, chinese, english;
    };
    // On failure sets *problem and returns an empty list. On success *problem is left untouched,
    // so the caller must pass an empty string and test it before using the rows.
    static QList<Row> readLanguageRows(QString *problem);
};

void tst_ProgramFiles::builtinPicture_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("side");

    QTest::newRow("lamp_green") << builtinpictures::kLampGreen << 96;
    QTest::newRow("square_green") << builtinpictures::kSquareGreen << 96;
    QTest::newRow("square_orange") << builtinpictures::kSquareOrange << 96;
    QTest::newRow("start_green") << builtinpictures::kStartGreen << 96;
    QTest::newRow("button_grey") << builtinpictures::kButtonGrey << 96;
    QTest::newRow("square_lit_green") << builtinpictures::kSquareLitGreen << 96;
    QTest::newRow("logo") << builtinpictures::kLogo << 80;
    QTest::newRow("icon") << builtinpictures::kIcon << 256;
}

void tst_ProgramFiles::builtinPicture()
{
    QFETCH(QString, path);
    QFETCH(int, side);

    // Compiled into the program as ready pixels, by name.
    const QPixmap pixmap = QPixmap::fromImage(builtinpictures::image(path));
    // A null image turns into a null pixmap, so a name that yields no picture stops here and the
    // message gives its path.
    QVERIFY2(!pixmap.isNull(), qPrintable(path));
    QCOMPARE(pixmap.size(), QSize(side, side));
    QVERIFY(pixmap.hasAlphaChannel());
}

void tst_ProgramFiles::pictureBesideExecutable_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("side");

    for (const char *name : {"on.jpg", "off.jpg", "run.jpg", "stop.jpg", "nomal.jpg",
                             "nomal_off.jpg", "bypass.jpg", "bypass_off.jpg"})
        QTest::newRow(name) << QString::fromLatin1(name) << 96;
    QTest::newRow("logo.jpg") << QStringLiteral("logo.jpg") << 80;
}

void tst_ProgramFiles::pictureBesideExecutable()
{
    QFETCH(QString, name);
    QFETCH(int, side);

    // The program builds these paths the same way: its folder, "/", the file name.
    const QString path = QCoreApplication::applicationDirPath() + u'/' + name;
    QImageReader reader(path);
    // Asked before read(), while the file is still at the start of the image. PNG data under a
    // .jpg name would answer "png" and fail here, although it could be read.
    QCOMPARE(reader.format(), QByteArray("jpeg"));
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(path + QStringLiteral(": ") + reader.errorString()));
    QCOMPARE(image.size(), QSize(side, side));
}

QList<tst_ProgramFiles::Row> tst_ProgramFiles::readLanguageRows(QString *problem)
{
    QFile file(QCoreApplication::applicationDirPath() + QStringLiteral("/lang.txt"));
    if (!file.open(QIODevice::ReadOnly)) {
        *problem = file.fileName() + QStringLiteral(": ") + file.errorString();
        return {};
    }
    const QByteArray bytes = file.readAll();
    // Each LF must belong to a CR LF: "a\r\nb\n" counts two against one and is refused.
    if (bytes.count('\n') != bytes.count("\r\n")) {
        *problem = QStringLiteral("a line does not end with CR LF");
        return {};
    }
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8(bytes);
    // The decoding is done when the result is turned into the QString above, so hasError() can be
    // asked after that line and not before.
    if (utf8.hasError()) {
        *problem = QStringLiteral("not valid UTF-8");
        return {};
    }

    QList<Row> rows;
    for (const QString &line : text.split(QStringLiteral("\r\n"))) {
        // Skips empty lines, among them the piece after the last CR LF, and lines that begin with
        // a semicolon or an apostrophe.
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'\'')) continue;
        const QStringList fields = line.split(u'|');
        if (fields.size() != 3) {
            *problem = QStringLiteral("not three fields: ") + line;
            return {};
        }
        rows.append({fields[0], fields[1], fields[2]});
    }
    return rows;
}

void tst_ProgramFiles::languageFileFormat()
{
    QString problem;
    const QList<Row> rows = readLanguageRows(&problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QVERIFY(!rows.isEmpty());

    QSet<QString> keys;
    for (const Row &row : rows) {
        // The first row of a key wins, so a second one would silently never show.
        QVERIFY2(!keys.contains(row.key), qPrintable(QStringLiteral("twice: ") + row.key));
        keys.insert(row.key);
        QVERIFY2(!row.chinese.isEmpty() && !row.english.isEmpty(), qPrintable(row.key));
    }
}

void tst_ProgramFiles::languageFileHasKey_data()
{
    QTest::addColumn<QString>("key");
    // Spelled as the program looks them up, odd spellings and mixed case included.
    for (const char *key : kWindowLangKeys)
        QTest::newRow(key) << QString::fromLatin1(key);
}

void tst_ProgramFiles::languageFileHasKey()
{
    QFETCH(QString, key);
    QString problem;
    const QList<Row> rows = readLanguageRows(&problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const bool found =
        std::any_of(rows.cbegin(), rows.cend(), [&](const Row &r) { return r.key == key; });
    QVERIFY(found);
}

// Pixmaps need a GUI application object, so the guiless main would not do here.
QTEST_MAIN(tst_ProgramFiles)
#include "tst_program_files.moc"
