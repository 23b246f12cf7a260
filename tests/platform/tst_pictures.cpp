// Pictures shared through the cache: a replaced file is read again, an unchanged one is decoded
// once for every image that shows it; the built-in pictures are the artwork pixel for pixel.
// Also the Chinese font: English captions never resolve it.
#include "BuiltinPictures.h"
#include "platform/Controls.h"
#include "platform/PictureCache.h"
#include "platform/Twips.h"

#include <QFile>
#include <QFontInfo>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <utime.h>

using namespace platform;

namespace
{

// A PPM file of one colour: every picture of the same size has the same number of bytes, so a
// replacement can only be told by its time or by being another file.
QByteArray ppm(QColor c, int side = 4)
{
    QByteArray data =
        "P6\n" + QByteArray::number(side) + ' ' + QByteArray::number(side) + "\n255\n";
    for (int i = 0; i < side * side; ++i) {
        data += char(c.red());
        data += char(c.green());
        data += char(c.blue());
    }
    return data;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// Sets the file's modification time to a fixed second, so that two versions can share it.
bool setMtime(const QString &path, time_t t)
{
    utimbuf times{t, t};
    return ::utime(QFile::encodeName(path).constData(), &times) == 0;
}

QColor colourOf(const ImageControl &img)
{
    return img.picture().toImage().pixelColor(0, 0);
}

} // namespace

class TestPictures : public QObject
{
    Q_OBJECT
  private slots:
    void unchangedFileIsDecodedOnce();
    void replacedFileIsReadAgain_data();
    void replacedFileIsReadAgain();
    void missingFileIsTriedAgain();
    void builtinPicturesAreTheArtwork_data();
    void builtinPicturesAreTheArtwork();
    void builtinIconGivesThePicture();
    void chineseFontOnlyForChineseText();
};

void TestPictures::unchangedFileIsDecodedOnce()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("on.ppm");
    QVERIFY(writeFile(path, ppm(Qt::green)));
    const int before = pictureFileDecodes();
    ImageControl a, b;
    QVERIFY(a.loadPicture(path));
    QVERIFY(b.loadPicture(path));
    QVERIFY(a.loadPicture(path));
    QCOMPARE(pictureFileDecodes() - before, 1);
    QCOMPARE(a.picture().cacheKey(), b.picture().cacheKey()); // one copy in memory
    QCOMPARE(a.pictureLoads(), 2);                            // each request still counts
    QCOMPARE(colourOf(b), QColor(Qt::green));
}

void TestPictures::replacedFileIsReadAgain_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("written over, newer time") << "rewrite";
    QTest::newRow("another file renamed over it, same size and time") << "rename";
}

void TestPictures::replacedFileIsReadAgain()
{
    QFETCH(QString, how);
    QTemporaryDir dir;
    const QString path = dir.filePath("on.ppm");
    QVERIFY(writeFile(path, ppm(Qt::green)));
    QVERIFY(setMtime(path, 1700000000));
    ImageControl img;
    QVERIFY(img.loadPicture(path));
    QCOMPARE(colourOf(img), QColor(Qt::green));

    if (how == "rewrite") {
        QVERIFY(writeFile(path, ppm(Qt::red)));
        QVERIFY(setMtime(path, 1700000001));
    } else {
        const QString other = dir.filePath("new.ppm");
        QVERIFY(writeFile(other, ppm(Qt::red)));
        QVERIFY(setMtime(other, 1700000000));
        QVERIFY(::rename(QFile::encodeName(other).constData(),
                         QFile::encodeName(path).constData()) == 0);
    }
    QVERIFY(img.loadPicture(path));
    QCOMPARE(colourOf(img), QColor(Qt::red));
    ImageControl other;
    QVERIFY(other.loadPicture(path));
    QCOMPARE(colourOf(other), QColor(Qt::red));
}

void TestPictures::missingFileIsTriedAgain()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("off.ppm");
    ImageControl img;
    QVERIFY(!img.loadPicture(path));
    QVERIFY(writeFile(path, "not a picture"));
    QVERIFY(!img.loadPicture(path));
    QVERIFY(img.picture().isNull());
    QVERIFY(writeFile(path, ppm(Qt::blue)));
    QVERIFY(img.loadPicture(path));
    QCOMPARE(colourOf(img), QColor(Qt::blue));
    QVERIFY(QFile::remove(path));
    QVERIFY(!img.loadPicture(path)); // gone: the picture shown stays
    QCOMPARE(colourOf(img), QColor(Qt::blue));
}

void TestPictures::builtinPicturesAreTheArtwork_data()
{
    QTest::addColumn<QString>("name");
    for (const char *name : {builtinpictures::kLampGreen, builtinpictures::kSquareGreen,
                             builtinpictures::kSquareOrange, builtinpictures::kStartGreen,
                             builtinpictures::kButtonGrey, builtinpictures::kSquareLitGreen,
                             builtinpictures::kLogo, builtinpictures::kIcon})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestPictures::builtinPicturesAreTheArtwork()
{
    QFETCH(QString, name);
    const QString png =
        QStringLiteral(QUESSA_SOURCE_DIR "/assets/builtin/") + name.section(u'/', -1);
    const QImage artwork = QImage(png).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QVERIFY(!artwork.isNull());
    QCOMPARE(builtinpictures::image(name), artwork);

    const int before = pictureFileDecodes();
    ImageControl a, b;
    QVERIFY(a.loadPicture(name));
    QVERIFY(b.loadPicture(name));
    QCOMPARE(pictureFileDecodes(), before); // nothing read or decoded
    QCOMPARE(a.picture().cacheKey(), b.picture().cacheKey());
    QCOMPARE(a.picture().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied), artwork);
    QVERIFY(builtinpictures::image(name + "x").isNull());
}

void TestPictures::builtinIconGivesThePicture()
{
    const QString name = QString::fromLatin1(builtinpictures::kIcon);
    const QIcon icon = builtinIcon(name);
    QVERIFY(!icon.isNull());
    QCOMPARE(icon.availableSizes(), QList<QSize>{QSize(256, 256)});
    const QImage artwork = builtinpictures::image(name);
    QCOMPARE(icon.pixmap(QSize(256, 256)).toImage().convertToFormat(artwork.format()), artwork);
    QCOMPARE(icon.pixmap(QSize(32, 32)).size(), QSize(32, 32));
    const QIcon copy = icon; // shares the engine
    QCOMPARE(copy.availableSizes(), icon.availableSizes());
}

void TestPictures::chineseFontOnlyForChineseText()
{
    const QFont song = songFont(9);
    const QString primary = QFontInfo(song).family();
    const QStringList chineseOnly{QStringLiteral("WenQuanYi Zen Hei"),
                                  QStringLiteral("Noto Sans CJK SC"),
                                  QStringLiteral("Noto Sans CJK")};
    // Latin text is laid out in SimSun where it is installed, else in the desktop's own font.
    QVERIFY2(!chineseOnly.contains(primary), qPrintable(primary));

    // Chinese text still shows in a Chinese font: drawn alike with the helper's font and with the
    // installed Chinese font itself.
    const QString text = QStringLiteral("信息");
    auto draw = [&](const QFont &f) {
        QImage img(80, 30, QImage::Format_RGB32);
        img.fill(Qt::white);
        QPainter p(&img);
        p.setFont(f);
        p.drawText(4, 22, text);
        return img;
    };
    QFont wqy(QStringLiteral("WenQuanYi Zen Hei"));
    wqy.setPointSizeF(9);
    if (QFontInfo(wqy).family() != QStringLiteral("WenQuanYi Zen Hei") || primary == "SimSun")
        QSKIP("the Chinese font of the test machine is not installed");
    QCOMPARE(draw(song), draw(wqy));
}

QTEST_MAIN(TestPictures)
#include "tst_pictures.moc"
