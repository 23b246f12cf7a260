// The window's layout figures: minimum size, areas, template members, grid places, centring.
#include "panels/Layout.h"

#include <QTest>

using namespace panels;

namespace
{
// Fixed sizes handed to windowAreas. With them the main frame is 4665 narrower than the window
// (12000 gives 7335), and Frame2 is 2155 lower than the main frame, which is Frame3's 2055 and a
// gap of 100.
constexpr double kFrame2Width = 4215;
constexpr double kFrame3Height = 2055;
} // namespace

// Checks the layout as pure arithmetic, with no window. The figures build on each other: window
// size gives areas, the main frame's area gives the panel template's size, and that size gives the
// places of its members and the grid of panels. The tests use the same numbers along this path,
// such as 12000 x 8300, 7335 x 7400 and 2364 x 2384, so a change in an early step has to be
// carried into the later tests.
class tst_panel_layout : public QObject
{
    Q_OBJECT
  private slots:
    void roundHalfEven_data();
    void roundHalfEven();
    void minimumSize_data();
    void minimumSize();
    void areasAndTemplate_data();
    void areasAndTemplate();
    void refusedSizeKeepsTheOldOne();
    void templateMembersAtMinimumSize();
    void templateMembersAt16000x10000();
    void gridAtMinimumSize_data();
    void gridAtMinimumSize();
    void gridUsesTemplateWidthForBothMargins();
    void centring_data();
    void centring();
};

void tst_panel_layout::roundHalfEven_data()
{
    QTest::addColumn<double>("x");
    QTest::addColumn<qlonglong>("expected");
    // A half goes to the even neighbour, so 2.5 and 3.5 part ways to 2 and 4. Rounding halves away
    // from zero, as std::round does, would give 3 here.
    QTest::newRow("2.5") << 2.5 << 2LL;
    QTest::newRow("3.5") << 3.5 << 4LL;
    QTest::newRow("-2.5") << -2.5 << -2LL;
    QTest::newRow("-3.5") << -3.5 << -4LL;
    QTest::newRow("314.33") << 314.3268 << 314LL;
    QTest::newRow("0.51") << 0.51 << 1LL;
    QTest::newRow("-0.4") << -0.4 << 0LL;
    QTest::newRow("7335") << 7335.0 << 7335LL;
}

void tst_panel_layout::roundHalfEven()
{
    QFETCH(double, x);
    QFETCH(qlonglong, expected);
    // The namespace is needed: inside this class the bare name means the test method, which hides
    // the function.
    QCOMPARE(panels::roundHalfEven(x), expected);
}

void tst_panel_layout::minimumSize_data()
{
    QTest::addColumn<double>("W");
    QTest::addColumn<double>("H");
    QTest::addColumn<double>("width");
    QTest::addColumn<double>("height");
    QTest::newRow("both below") << 9000.0 << 6000.0 << 12000.0 << 8300.0;
    // Each side is raised to its minimum by itself; the other keeps its value.
    QTest::newRow("only the width below") << 11999.0 << 9000.0 << 12000.0 << 9000.0;
    QTest::newRow("only the height below") << 13000.0 << 8299.5 << 13000.0 << 8300.0;
    QTest::newRow("at the minimum") << 12000.0 << 8300.0 << 12000.0 << 8300.0;
    QTest::newRow("above") << 16000.0 << 10000.0 << 16000.0 << 10000.0;
}

void tst_panel_layout::minimumSize()
{
    QFETCH(double, W);
    QFETCH(double, H);
    QFETCH(double, width);
    QFETCH(double, height);
    const WindowSize s = minimumWindowSize(W, H);
    QCOMPARE(s.width, width);
    QCOMPARE(s.height, height);
}

void tst_panel_layout::areasAndTemplate_data()
{
    QTest::addColumn<double>("W");
    QTest::addColumn<double>("H");
    QTest::addColumn<double>("frameMainWidth");
    QTest::addColumn<double>("frameMainHeight");
    QTest::addColumn<double>("frame2Height");
    QTest::addColumn<double>("frame3Top");
    QTest::addColumn<double>("list1Height");
    QTest::addColumn<double>("panelWidth");
    QTest::addColumn<double>("panelHeight");
    // Traced: 8300 - 900 = 7400 for the main frame, 7400 - 2155 = 5245 for Frame2, 5245 + 100 =
    // 5345 for the top of Frame3 and 5245 - 900 = 4345 for List1.
    QTest::newRow("12000 x 8300") << 12000.0 << 8300.0 << 7335.0 << 7400.0 << 5245.0 << 5345.0
                                  << 4345.0 << 2364.0 << 2384.0;
    QTest::newRow("16000 x 10000") << 16000.0 << 10000.0 << 11335.0 << 9100.0 << 6945.0 << 7045.0
                                   << 6045.0 << 3653.0 << 2932.0;
}

void tst_panel_layout::areasAndTemplate()
{
    QFETCH(double, W);
    QFETCH(double, H);
    QFETCH(double, frameMainWidth);
    QFETCH(double, frameMainHeight);
    QFETCH(double, frame2Height);
    QFETCH(double, frame3Top);
    QFETCH(double, list1Height);
    QFETCH(double, panelWidth);
    QFETCH(double, panelHeight);

    // The last argument holds the areas from before, which count only where a new size is refused;
    // at these window sizes nothing is.
    const WindowAreas a = windowAreas(W, H, kFrame2Width, kFrame3Height, {});
    QCOMPARE(a.frameMainWidth, frameMainWidth);
    QCOMPARE(a.frameMainHeight, frameMainHeight);
    QCOMPARE(a.frame2Height, frame2Height);
    QCOMPARE(a.frame3Top, frame3Top);
    QCOMPARE(a.list1Height, list1Height);
    // Fed with the computed areas, not the expected ones, so the two steps are checked as a chain.
    const PanelSize p = templatePanelSize(a.frameMainWidth, a.frameMainHeight);
    QCOMPARE(p.width, panelWidth);
    QCOMPARE(p.height, panelHeight);
}

void tst_panel_layout::refusedSizeKeepsTheOldOne()
{
    // A height that would go negative is refused: Frame2 keeps 5245 and Frame3 and List1
    // follow the kept value.
    const WindowAreas before{7335, 7400, 5245, 5345, 4345};
    // The width would be 3000 - 4665 = -1665 and is refused. The main frame's height, 2500 - 900 =
    // 1600, is taken, but Frame2 would get 1600 - 2155 = -555. Each size is judged on its own, so
    // old and new figures stand side by side.
    const WindowAreas a = windowAreas(3000, 2500, kFrame2Width, kFrame3Height, before);
    QCOMPARE(a.frameMainWidth, 7335.0);
    QCOMPARE(a.frameMainHeight, 1600.0);
    QCOMPARE(a.frame2Height, 5245.0);
    QCOMPARE(a.frame3Top, 5345.0);
    QCOMPARE(a.list1Height, 4345.0);
}

void tst_panel_layout::templateMembersAtMinimumSize()
{
    const TemplateLayout t = templateLayout(2364, 2384);
    // The expected figures are written with two decimals, hence the tolerance of 0.01.
    const auto near = [](double v, double expected) { return std::abs(v - expected) < 0.01; };
    // Each figure of a member may be unset, meaning that the layout leaves it alone. Reading it
    // with * is right only for those templateLayout sets; the last two checks cover unset ones.
    QVERIFY(near(*t.FrameInfo.width, 1316.24));
    QVERIFY(near(*t.FrameInfo.height, 742.10));
    QVERIFY(near(*t.ImageBypass.width, 314.33));
    QCOMPARE(*t.ImageBypass.height, *t.ImageBypass.width);
    for (const MemberGeometry *g : {&t.LabelIp, &t.LabelPort, &t.LabelVoltage, &t.LabelClose})
        QVERIFY(near(*g->fontSize, 6.58));
    // The font sizes go together: 13.16 for the button labels, half of it for the address labels
    // and a third for these two. At the larger size it is 20.34, 10.17 and 6.78.
    QVERIFY(near(*t.LabelBypass.fontSize, 4.39));
    QVERIFY(near(*t.LabelNormal.fontSize, 4.39));
    for (int n = 1; n <= kButtons; ++n) {
        // Buttons 1 to 6 form the upper row, the rest the lower one. The arrays count from 0, so
        // index 6 is button 7, the first of the lower row.
        QVERIFY(near(*t.ImageButton[n - 1].top, n <= 6 ? 1113.15 : 1706.83));
        QVERIFY(near(*t.Labeltext[n - 1].fontSize, 13.16));
        // Label widths are whole numbers, 314 here beside the 314.33 of ImageBypass. That small
        // difference is what centringOffset deals with.
        QCOMPARE(*t.Labeltext[n - 1].width, 314.0);
        QCOMPARE(*t.Labeltext[n - 1].height, *t.ImageButton[0].height);
        QCOMPARE(*t.Labeltext[n - 1].left, *t.ImageButton[n - 1].left);
        QCOMPARE(*t.Labeltext[n - 1].top, *t.ImageButton[n <= 6 ? 0 : 6].top);
    }
    // The status image: width, the same height, centred in the information box.
    QVERIFY(near(*t.ImageStatus.width, 183.36));
    // Half of what the box leaves free: (742.10 - 183.36) / 2 = 279.37.
    QVERIFY(near(*t.ImageStatus.top, 279.37));
    QVERIFY(near(*t.LabelClose.left, 2252.68));
    QVERIFY(near(*t.LabelClose.top, 92.76));
    // The close mark keeps its size; the information box keeps its place.
    QVERIFY(!t.LabelClose.width && !t.LabelClose.height);
    QVERIFY(!t.FrameInfo.left && !t.FrameInfo.top);
}

void tst_panel_layout::templateMembersAt16000x10000()
{
    // The panel size that areasAndTemplate expects for a 16000 x 10000 window. A second size shows
    // that the figures grow in proportion and are not constants that happen to fit the first.
    const TemplateLayout t = templateLayout(3653, 2932);
    const auto near = [](double v, double expected) { return std::abs(v - expected) < 0.01; };
    QVERIFY(near(*t.FrameInfo.width, 2033.94));
    QVERIFY(near(*t.FrameInfo.height, 912.68));
    QVERIFY(near(*t.ImageNormal.width, 485.72));
    QVERIFY(near(*t.LabelIp.fontSize, 10.17));
    QVERIFY(near(*t.LabelBypass.fontSize, 6.78));
    QVERIFY(near(*t.Labeltext[0].fontSize, 20.34));
    QCOMPARE(*t.Labeltext[0].width, 486.0);
    // Button tops follow the panel's height alone: 1369.03 / 2932 is the same share, about 0.467,
    // as 1113.15 / 2384.
    QVERIFY(near(*t.ImageButton[0].top, 1369.03));
    QVERIFY(near(*t.ImageButton[6].top, 2099.18));
    QVERIFY(near(*t.ImageButton[5].left, 2968.27));
    QVERIFY(near(*t.LabelClose.left, 3480.98));
}

void tst_panel_layout::gridAtMinimumSize_data()
{
    QTest::addColumn<int>("slot");
    QTest::addColumn<double>("left");
    QTest::addColumn<double>("top");
    // Slots run row by row, three to a row. One column step is 2411, so the lefts are 107, 107 +
    // 2411 = 2518 and 107 + 2 * 2411 = 4929; the row step is 2432.
    const double left[] = {107, 2518, 4929, 107, 2518, 4929, 107, 2518, 4929};
    const double top[] = {107, 107, 107, 2539, 2539, 2539, 4971, 4971, 4971};
    for (int s = 0; s < 9; ++s)
        QTest::addRow("slot %d", s) << s << left[s] << top[s];
}

void tst_panel_layout::gridAtMinimumSize()
{
    QFETCH(int, slot);
    QFETCH(double, left);
    QFETCH(double, top);
    const GridPlace p = gridPosition(slot, 7335, 7400, 2364);
    QCOMPARE(p.left, left);
    QCOMPARE(p.top, top);
}

void tst_panel_layout::gridUsesTemplateWidthForBothMargins()
{
    // A template 2300 wide (m = 100, margin = 104): the rows take the same margin as the
    // columns, whatever the template's height.
    const GridPlace p = gridPosition(4, 7335, 7400, 2300);
    QCOMPARE(p.left, 2515.0); // 7235 / 3 in whole twips, then the margin
    // (7400 - 100) / 3 is 2433 in whole twips, and the margin of 104 makes 2537.
    QCOMPARE(p.top, 2537.0);
}

void tst_panel_layout::centring_data()
{
    QTest::addColumn<double>("button");
    QTest::addColumn<double>("label");
    QTest::addColumn<qlonglong>("offset");
    QTest::newRow("label of the button's size") << 314.3268 << 314.0 << 0LL;
    QTest::newRow("label 10 narrower") << 324.0 << 314.0 << 5LL;
    // The difference of 7 is halved to 3, not rounded up to 4.
    QTest::newRow("odd difference") << 321.0 << 314.0 << 3LL;
    // -3 halved gives -1. Rounding down would give -2 and push a wider label further to the left.
    QTest::newRow("label wider: toward zero") << 311.0 << 314.0 << -1LL;
    // The difference of 2.5 becomes 2 and is then halved to 1: rounding comes before halving.
    QTest::newRow("half rounds to even first") << 316.5 << 314.0 << 1LL;
}

void tst_panel_layout::centring()
{
    QFETCH(double, button);
    QFETCH(double, label);
    QFETCH(qlonglong, offset);
    QCOMPARE(centringOffset(button, label), offset);
}

QTEST_GUILESS_MAIN(tst_panel_layout)
#include "tst_panel_layout.moc"
