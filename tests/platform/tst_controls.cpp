// Controls: family copies, pictures, twips, Tag values, list clicks, message boxes.
#include "platform/ControlFamily.h"
#include "platform/Controls.h"
#include "platform/Services.h"
#include "platform/Tag.h"
#include "platform/Twips.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace platform;

// The tests build their own controls and share no members. What they do share is process-wide: the
// application folder override and the message handler, which cleanup() resets after every test
// function and data row.
class TestControls : public QObject
{
    Q_OBJECT
  private slots:
    void cleanup()
    {
        // A failed check leaves no override behind for the tests after it.
        setAppDirOverride({});
        setMessageHandler({});
    }
    void familyCopiesMember0AsItIsNow();
    void familyUnloadFromOwnClick();
    void missingPictureLeavesImage();
    void twipsFollowDpi();
    void textValues_data();
    void textValues();
    void listClickOnCodeAndUser();
    void onlyLeftButtonClicks_data();
    void onlyLeftButtonClicks();
    void listIndexIsTheSelectionNotTheCurrentRow();
    void messageBoxTitle();
    void textsThatLookLikeHtmlArePlain();
    void stretchedPictureDrawnAsALabelDrawsIt();
};

// Member 0 is the pattern of a family. Its values are changed after the family was made, so a copy
// with the old values would mean that the family took them too early.
void TestControls::familyCopiesMember0AsItIsNow()
{
    QWidget container;
    auto *m0 = new LabelControl("first", &container);
    setTag(m0, "1");
    setTwGeometry(m0, 150, 300, 600, 450);
    ControlFamily<LabelControl> family(m0);

    m0->setText("changed");
    setTag(m0, "7");
    setTwWidth(m0, 1500);
    setFontSize(m0, 13.16);
    // load() makes the copy at that moment, with text, Tag, geometry and font as member 0 has them
    // now, and gives it the same parent.
    LabelControl *m1 = family.load(1);
    QVERIFY(m1);
    QCOMPARE(m1->text(), QString("changed"));
    QCOMPARE(tag(m1), QString("7"));
    QCOMPARE(twWidth(m1), 1500.0);
    QCOMPARE(twLeft(m1), 150.0);
    QCOMPARE(m1->parentWidget(), &container);
    // A loaded member stays hidden until it is shown. isHidden() asks for the widget's own state,
    // so it does not matter that the container is not on screen.
    QVERIFY(m1->isHidden());
    QCOMPARE(m1->property("Index").toInt(), 1);
    QCOMPARE(fontSize(m1), 13.16);

    QCOMPARE(family.load(1), nullptr); // an existing member is never replaced
    QCOMPARE(family.ubound(), 1);
    // Indexes may have gaps: with 0, 1 and 5 loaded, ubound() is 5, and after unloading 5 it falls
    // back to 1, the highest one left.
    family.load(5);
    QCOMPARE(family.ubound(), 5);
    QVERIFY(family.unload(5));
    QVERIFY(!family.exists(5));
    QCOMPARE(family.ubound(), 1);
    // Member 0 cannot be unloaded; the later copies are made from it.
    QVERIFY(!family.unload(0));
}

void TestControls::familyUnloadFromOwnClick()
{
    QWidget container;
    ControlFamily<ImageControl> family(new ImageControl(&container));
    ImageControl *m3 = family.load(3);
    QPointer<ImageControl> watch(m3);
    m3->show();
    // The handler unloads the very control whose signal is running. Deleting it on the spot would
    // return into a destroyed object, so the family frees the index at once and leaves the
    // deletion to the event loop.
    connect(m3, &ImageControl::Click, &container, [&] { family.unload(3); });
    QTest::mouseClick(m3, Qt::LeftButton);
    QVERIFY(!family.exists(3));
    QTRY_VERIFY(watch.isNull()); // deleted once the click has returned
    QVERIFY(family.load(3));     // and the index is free again
}

void TestControls::missingPictureLeavesImage()
{
    QTemporaryDir dir;
    setAppDirOverride(dir.path());
    ImageControl img;
    QPixmap lamp(8, 8);
    lamp.fill(Qt::green);
    img.setPicture(lamp);
    // The file does not exist yet: the load reports false and the picture set before stays.
    QVERIFY(!img.loadAppPicture("on.jpg"));
    QCOMPARE(img.picture().toImage(), lamp.toImage());

    QFile broken(dir.filePath("off.jpg"));
    QVERIFY(broken.open(QIODevice::WriteOnly));
    // The file is there but cannot be decoded, a different path with the same result.
    broken.write("not a picture");
    broken.close();
    QVERIFY(!img.loadAppPicture("off.jpg"));
    QCOMPARE(img.picture().toImage(), lamp.toImage());

    QImage red(4, 4, QImage::Format_RGB32);
    red.fill(Qt::red);
    QVERIFY(red.save(dir.filePath("on.jpg"), "JPG"));
    QVERIFY(img.loadAppPicture("on.jpg"));
    // Only the size is compared, as JPEG is lossy and the pixels need not be exactly red.
    QCOMPARE(img.picture().size(), QSize(4, 4));
    QCOMPARE(img.pictureSource(), dir.filePath("on.jpg"));
    setAppDirOverride({});
}

// Twips are 1440 to the inch, which makes 15 to a pixel at 96 DPI. There 2364.4 twips become
// round(157.6) = 158 pixels; reading the width back from the pixels would give 2370, so the exact
// value has to be kept beside the widget's geometry.
void TestControls::twipsFollowDpi()
{
    const double tpp = twipsPerPixel();
    QVERIFY(tpp > 0);
    QWidget parent;
    QWidget child(&parent);
    setTwGeometry(&child, 107, 2539, 2364.4, 2384);
    QCOMPARE(twLeft(&child), 107.0); // fractions are kept
    QCOMPARE(twWidth(&child), 2364.4);
    QCOMPARE(child.x(), qRound(107 / tpp));
    QCOMPARE(child.width(), qRound(2364.4 / tpp));
    // A negative width is rejected as a whole, not clamped to 0, and the return value tells the
    // caller.
    QVERIFY(!setTwWidth(&child, -5)); // refused: keeps its width
    QCOMPARE(twWidth(&child), 2364.4);
}

// The rule behind the rows: after leading blanks, an optional sign, digits and one decimal point
// are read up to the first character that does not fit. With no digit read, the value is 0.
void TestControls::textValues_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("value");
    QTest::newRow("digits") << "12" << 12.0;
    QTest::newRow("leading blank") << " 2" << 2.0;
    QTest::newRow("trailing letters") << "12ab" << 12.0;
    QTest::newRow("letters") << "abc" << 0.0;
    QTest::newRow("empty") << "" << 0.0;
    QTest::newRow("negative") << "-3" << -3.0;
    QTest::newRow("fraction") << "1.5x" << 1.5;
    QTest::newRow("plus sign") << "+4" << 4.0;
    QTest::newRow("second point stops") << "1.2.3" << 1.2;
    QTest::newRow("point first") << " .5" << 0.5;
    QTest::newRow("sign only") << "-" << 0.0;
    // The text starts with a full-width digit one, which QChar::isDigit() would accept. Reading
    // stops there, so the plain 2 behind it is not reached.
    QTest::newRow("wide digit is no digit") << QString::fromUtf8("\uff11"
                                                                 "2")
                                            << 0.0;
}

void TestControls::textValues()
{
    QFETCH(QString, text);
    QFETCH(double, value);
    QCOMPARE(textValue(text), value);

    // An image keeps the reading of its Tag as the Tag changes, also in a copy of it.
    ImageControl image;
    QCOMPARE(image.tagNumber(), 0.0);
    setTag(&image, text);
    QCOMPARE(image.tagNumber(), value);
    // Cloned without a parent, so the unique_ptr is the sole owner.
    std::unique_ptr<ImageControl> copy(image.clone(nullptr));
    QCOMPARE(copy->tagNumber(), value);
    // Set through the plain Qt property this time, not through setTag(): the number the image
    // keeps has to follow either way.
    image.setProperty("Tag", "7");
    QCOMPARE(image.tagNumber(), 7.0);
    image.setProperty("Tag", QVariant()); // removed: no Tag reads 0
    QCOMPARE(image.tagNumber(), 0.0);
}

void TestControls::listClickOnCodeAndUser()
{
    ListControl list;
    list.addRow("header");
    list.addRow("row 1");
    list.addRow("row 2");
    list.resize(200, 200);
    list.show();
    QSignalSpy click(&list, &ListControl::Click);
    // Selecting from code raises Click just as a mouse click does, so handlers run in both cases.
    list.setListIndex(1);
    QCOMPARE(click.count(), 1);
    QCOMPARE(list.ListIndex(), 1);
    // A person clicking the selected row again is still a click.
    const QRect r = list.visualItemRect(list.item(1));
    // The click goes to the viewport, the child widget in which an item view receives its mouse
    // events. The row's rectangle is in the viewport's coordinates too.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, r.center());
    QCOMPARE(click.count(), 2);
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {},
                      list.visualItemRect(list.item(2)).center());
    QCOMPARE(click.count(), 3);
    QCOMPARE(list.ListIndex(), 2);
    // -1 clears the selection, and that counts as a Click as well.
    list.setListIndex(-1);
    QCOMPARE(list.ListIndex(), -1);
    QCOMPARE(click.count(), 4);
}

void TestControls::onlyLeftButtonClicks_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<int>("doubleClicks");
    // Four controls with three buttons make twelve rows; a double-click is expected for the left
    // button alone.
    for (const char *control : {"image", "label", "frame", "list"}) {
        QTest::addRow("%s, left", control) << QString(control) << Qt::LeftButton << 1;
        QTest::addRow("%s, right", control) << QString(control) << Qt::RightButton << 0;
        QTest::addRow("%s, middle", control) << QString(control) << Qt::MiddleButton << 0;
    }
}

void TestControls::onlyLeftButtonClicks()
{
    // A right- or middle-button double-click is no double-click (a panel closes on one).
    QFETCH(QString, control);
    QFETCH(Qt::MouseButton, button);
    QFETCH(int, doubleClicks);
    QWidget container;
    container.resize(200, 200);
    QWidget *target = nullptr;
    QPoint at(10, 10);
    // The spy is created inside the branches because the signal belongs to a different class in
    // each; a pointer lets it outlive the branch.
    std::unique_ptr<QSignalSpy> dbl;
    if (control == "image") {
        auto *c = new ImageControl(&container);
        dbl = std::make_unique<QSignalSpy>(c, &ImageControl::DblClick);
        target = c;
    } else if (control == "label") {
        auto *c = new LabelControl("(?)", &container);
        dbl = std::make_unique<QSignalSpy>(c, &LabelControl::DblClick);
        target = c;
    } else if (control == "frame") {
        auto *c = new FrameControl("caption", &container);
        dbl = std::make_unique<QSignalSpy>(c, &FrameControl::DblClick);
        target = c;
    } else {
        auto *c = new ListControl(&container);
        c->addRow("header");
        c->addRow("row 1");
        dbl = std::make_unique<QSignalSpy>(c, &ListControl::DblClick);
        // For the list, events go to the viewport, while the DblClick signal comes from the list
        // itself.
        target = c->viewport();
        c->resize(150, 150);
        c->show();
        // Read after resizing and showing the list, when the row has its place.
        at = c->visualItemRect(c->item(1)).center();
    }
    // An empty image could be smaller than the click position. At 50 by 50 or more, the point 10,
    // 10 lies inside the control.
    target->resize(qMax(target->width(), 50), qMax(target->height(), 50));
    container.show();
    QVERIFY(QTest::qWaitForWindowExposed(&container));
    QTest::mouseDClick(target, button, {}, at);
    QCOMPARE(dbl->count(), doubleClicks);
}

void TestControls::listIndexIsTheSelectionNotTheCurrentRow()
{
    ListControl list;
    list.addRow("header");
    list.addRow("row 1");
    list.resize(200, 200);
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    QSignalSpy click(&list, &ListControl::Click);
    const QPoint row1 = list.visualItemRect(list.item(1)).center();
    // The Click of a press already sees the row it selected.
    int seenInClick = -2;
    connect(&list, &ListControl::Click, &list, [&] { seenInClick = list.ListIndex(); });
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, row1);
    QCOMPARE(seenInClick, 1);
    QCOMPARE(list.ListIndex(), 1);
    // Ctrl+click deselects; the row stays current, yet nothing is selected.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, Qt::ControlModifier, row1);
    QCOMPARE(list.currentRow(), 1);
    QCOMPARE(list.ListIndex(), -1);
}

void TestControls::messageBoxTitle()
{
    QList<MessageRequest> seen;
    setMessageHandler([&](const MessageRequest &r) {
        seen << r;
        return MessageAnswer::Ok;
    });
    // Leaving out the title gives the default one. A title that is passed, as in the two calls
    // below, reaches the handler as it is.
    messageBox(nullptr, "a", MessageIcon::None, MessageButtons::OkCancel);
    messageBox(nullptr, "b", MessageIcon::Information, MessageButtons::Ok, QString());
    messageBox(nullptr, "c", MessageIcon::Information, MessageButtons::Ok, QString("提示"));
    setMessageHandler({});
    QCOMPARE(seen.size(), 3);
    QCOMPARE(seen[0].title, QString("Quessa"));
    QCOMPARE(seen[1].title, QString(""));
    QCOMPARE(seen[2].title, QString("提示"));
    QCOMPARE(seen[0].buttons, MessageButtons::OkCancel);
}

void TestControls::textsThatLookLikeHtmlArePlain()
{
    const QString html = QStringLiteral("<b>Pumps</b> &amp; <i>Lights</i>");
    // A label takes the room of the text as written, tags and all.
    LabelControl label(html);
    // Two plain Qt labels serve as measures, one with the tags as text and one with them rendered.
    // The second shows that the two sizes really differ; without that, the first comparison would
    // say nothing.
    QLabel asWritten(html);
    asWritten.setTextFormat(Qt::PlainText);
    QLabel rendered(html);
    rendered.setTextFormat(Qt::RichText);
    QCOMPARE(label.sizeHint(), asWritten.sizeHint());
    QVERIFY(label.sizeHint() != rendered.sizeHint());

    // A message box, the real one.
    Qt::TextFormat shown = Qt::RichText;
    QString shownText;
    // messageBox() blocks in its own event loop. The timer fires inside that loop, finds the open
    // box, reads it and closes it, which lets the call return.
    QTimer::singleShot(0, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QVERIFY(box);
        // The object name Qt gives to the text label inside a QMessageBox.
        auto *text = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
        QVERIFY(text);
        shown = text->textFormat();
        shownText = text->text();
        box->accept();
    });
    // No handler is installed in this test, so the real box opens.
    messageBox(nullptr, html, MessageIcon::Information, MessageButtons::Ok);
    QCOMPARE(shown, Qt::PlainText);
    QCOMPARE(shownText, html);
}

void TestControls::stretchedPictureDrawnAsALabelDrawsIt()
{
    // Images share one scaled copy per picture and size, and an opaque picture hides what is
    // behind it; each must still show exactly what a label stretching its own copy shows: at
    // several sizes, after its picture changes, disabled, and with a partly transparent picture
    // over the window's background.
    QImage art(37, 23, QImage::Format_RGB32);
    // Each pixel's colour depends on its position, so a wrong scale, offset or mirroring changes
    // the image.
    for (int y = 0; y < art.height(); ++y)
        for (int x = 0; x < art.width(); ++x)
            art.setPixelColor(x, y, QColor(x * 7 % 256, y * 11 % 256, (x * y) % 256));
    QImage holes = art.convertToFormat(QImage::Format_ARGB32);
    // Every third column becomes transparent, so the background has to show through between the
    // others.
    for (int y = 0; y < holes.height(); ++y)
        for (int x = 0; x < holes.width(); x += 3)
            holes.setPixelColor(x, y, Qt::transparent);
    const QPixmap first = QPixmap::fromImage(art);
    // Same size as the first picture but mirrored: a scaled copy looked up by size alone would
    // show the wrong one.
    const QPixmap second = QPixmap::fromImage(art.mirrored(true, false));
    const QPixmap seeThrough = QPixmap::fromImage(holes);

    QWidget window;
    window.resize(200, 100);
    QPalette stripes = window.palette();
    // A pattern instead of a plain colour, so that a background that is missing or shifted behind
    // the transparent columns can be seen.
    stripes.setBrush(QPalette::Window, QBrush(Qt::darkCyan, Qt::BDiagPattern));
    window.setPalette(stripes);
    window.setAutoFillBackground(true);
    ImageControl a(&window), b(&window);
    QLabel reference(&window);
    const QList<QLabel *> labels{&a, &b, &reference};
    for (QLabel *l : labels)
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    a.setStretch(true);
    b.setStretch(true);
    // Qt's own stretching of the label's contents is the measure for both images.
    reference.setScaledContents(true);
    // Each at the same place in turn, so the background behind it is the same.
    a.move(10, 10);
    b.move(10, 10);
    reference.move(10, 10);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    struct Case {
        QSize size;
        const QPixmap *picture;
        bool enabled;
    };
    // The cases run on the same three labels, so their order matters: the second picture follows
    // the first at the same size of 45 by 20, and an opaque picture follows the transparent one at
    // 40 by 40, where nothing of the old one may remain.
    for (const Case &c : {Case{{30, 30}, &first, true}, Case{{45, 20}, &first, true},
                          Case{{45, 20}, &second, true}, Case{{30, 30}, &second, false},
                          Case{{40, 40}, &seeThrough, true}, Case{{40, 40}, &first, true}}) {
        for (QLabel *l : labels) {
            l->resize(c.size);
            l->setEnabled(c.enabled);
        }
        a.setPicture(*c.picture);
        b.setPicture(*c.picture);
        reference.setPixmap(*c.picture);
        QImage seen[3];
        for (int k = 0; k < 3; ++k) {
            // One label is visible at a time, as the three lie on top of each other.
            for (int j = 0; j < 3; ++j)
                labels[j]->setVisible(j == k);
            // Grabs the window and not the label, so the background behind a transparent picture
            // is part of the comparison.
            seen[k] = window.grab(QRect(QPoint(10, 10), c.size)).toImage();
        }
        // Index 2 is the reference label. Both images have to match it pixel for pixel, whichever
        // of them was drawn first.
        QCOMPARE(seen[0], seen[2]);
        QCOMPARE(seen[1], seen[2]);
    }
}

QTEST_MAIN(TestControls)
#include "tst_controls.moc"
