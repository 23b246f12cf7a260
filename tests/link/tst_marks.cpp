// Relay and mode marks: a picture is loaded only when the mark changes, and a missing picture
// still moves the mark.
#include "AppFolder.h"
#include "link/Marks.h"
#include "platform/Controls.h"
#include "platform/Tag.h"

#include <QTest>

using namespace boardlink;
using platform::ImageControl;

// Each test sets an image's Tag by hand, calls a mark function, then reads back the Tag, the load
// counter or the path of the loaded picture. Expected paths point into folder; if that is not
// valid, initTestCase() fails and Qt Test runs none of the other tests.
class tst_marks : public QObject
{
    Q_OBJECT
  private slots:
    void initTestCase() { QVERIFY(folder.isValid()); }
    void relayMarks_data();
    void relayMarks();
    void missingPictureStillMovesTheMark();
    void modeMarkUsesItsOwnPictures();

  private:
    AppFolder folder;
};

void tst_marks::relayMarks_data()
{
    QTest::addColumn<QString>("tagBefore");
    QTest::addColumn<bool>("on");
    QTest::addColumn<QString>("tagAfter");
    QTest::addColumn<QString>("picture"); // loaded file, "" for none
    QTest::newRow("on -> off") << "1" << false << "0"
                               << "off.jpg";
    QTest::newRow("off -> on") << "0" << true << "1"
                               << "on.jpg";
    QTest::newRow("on stays on") << "1" << true << "1"
                                 << "";
    QTest::newRow("off stays off") << "0" << false << "0"
                                   << "";
    // An empty Tag counts as 0, so asking for on is a change and loads on.jpg.
    QTest::newRow("empty Tag reads 0") << "" << true << "1"
                                       << "on.jpg";
    QTest::newRow("' 1' reads 1") << " 1" << false << "0"
                                  << "off.jpg";
    // A Tag that is neither 0 nor 1 stays as it is: ledon() and ledoff() both leave 2 alone and
    // load nothing.
    QTest::newRow("2 is neither") << "2" << true << "2"
                                  << "";
    QTest::newRow("2 is neither, off") << "2" << false << "2"
                                       << "";
}

void tst_marks::relayMarks()
{
    QFETCH(QString, tagBefore);
    QFETCH(bool, on);
    QFETCH(QString, tagAfter);
    QFETCH(QString, picture);

    ImageControl image;
    platform::setTag(&image, tagBefore);
    if (on)
        ledon(&image);
    else
        ledoff(&image);
    QCOMPARE(platform::tag(&image), tagAfter);
    QCOMPARE(image.pictureLoads(), picture.isEmpty() ? 0 : 1);
    if (!picture.isEmpty()) {
        QCOMPARE(image.pictureSource(), folder.filePath(picture));
        QVERIFY(!image.picture().isNull());
    }
}

void tst_marks::missingPictureStillMovesTheMark()
{
    QVERIFY(QFile::rename(folder.filePath("off.jpg"), folder.filePath("off.jpg.away")));
    ImageControl image;
    image.setPicture(QPixmap(4, 4));
    // The cache key identifies the pixmap's contents, so an equal key afterwards means the 4 by 4
    // picture was not replaced.
    const qint64 before = image.picture().cacheKey();
    platform::setTag(&image, QStringLiteral("1"));
    ledoff(&image);
    // The file goes back before the first check, because a failing QCOMPARE returns from the
    // function at once and would leave off.jpg missing for later tests.
    QVERIFY(QFile::rename(folder.filePath("off.jpg.away"), folder.filePath("off.jpg")));

    QCOMPARE(platform::tag(&image), QStringLiteral("0"));
    QCOMPARE(image.picture().cacheKey(), before); // the old picture stays
    // The mark says "off" now, so the next "off" loads nothing although the picture is stale.
    ledoff(&image);
    QCOMPARE(image.pictureLoads(), 1);
    ledon(&image);
    QCOMPARE(image.pictureSource(), folder.filePath("on.jpg"));
}

void tst_marks::modeMarkUsesItsOwnPictures()
{
    ImageControl normal;
    platform::setTag(&normal, QStringLiteral("1"));
    // The result tells whether the mark moved: true for 1 to 0, false for the same request again,
    // true for 0 to 1. Three calls therefore make two loads.
    QVERIFY(switchMark(&normal, false, kNormalOnPicture, kNormalOffPicture));
    QCOMPARE(normal.pictureSource(), folder.filePath("nomal_off.jpg"));
    QVERIFY(!switchMark(&normal, false, kNormalOnPicture, kNormalOffPicture));
    QVERIFY(switchMark(&normal, true, kNormalOnPicture, kNormalOffPicture));
    QCOMPARE(normal.pictureSource(), folder.filePath("nomal.jpg"));
    QCOMPARE(normal.pictureLoads(), 2);
}

QTEST_MAIN(tst_marks)
#include "tst_marks.moc"
