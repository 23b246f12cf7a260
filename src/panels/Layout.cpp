// Layout figures for the network-controller window and its panels.
#include "Layout.h"

#include <cmath>

namespace panels
{

long long roundHalfEven(double x)
{
    const double f = std::floor(x);
    const double diff = x - f;
    long long r = (long long)f;
    if (diff > 0.5 || (diff == 0.5 && (r % 2) != 0)) ++r;
    return r;
}

WindowSize minimumWindowSize(double W, double H)
{
    return {W < kMinWindowWidth ? kMinWindowWidth : W, H < kMinWindowHeight ? kMinWindowHeight : H};
}

WindowAreas windowAreas(double W, double H, double frame2Width, double frame3Height,
                        const WindowAreas &current)
{
    // A size the toolkit would refuse (negative) leaves the control's size as it was.
    const auto size = [](double v, double old) { return v >= 0 ? v : old; };
    WindowAreas a;
    a.frameMainWidth = size(W - frame2Width - 450, current.frameMainWidth);
    a.frameMainHeight = size(H - 900, current.frameMainHeight);
    a.frame2Height = size(H - frame3Height - 1000, current.frame2Height);
    a.frame3Top = a.frame2Height + 100;
    a.list1Height = size(a.frame2Height - 900, current.list1Height);
    return a;
}

PanelSize templatePanelSize(double FW, double FH)
{
    const long long w = roundHalfEven(FW);
    const long long h = roundHalfEven(FH);
    return {double(w / 3 - w / 90), double(h / 3 - h / 90)};
}

double buttonColumn(int n)
{
    static constexpr std::array<double, 6> x{240, 1080, 1920, 2760, 3600, 4400};
    return x[(n - 1) % 6];
}

double buttonRow(int n)
{
    return n <= 6 ? 1800 : 2760;
}

TemplateLayout templateLayout(double PW, double PH)
{
    TemplateLayout t;
    // Fractions of the design panel, written as the products they are.
    const auto x = [PW](double design) { return PW * design / kDesignPanelWidth; };
    const auto y = [PH](double design) { return PH * design / kDesignPanelHeight; };

    const double IW = x(3015);
    const double IH = y(1200);
    t.FrameInfo.width = IW;
    t.FrameInfo.height = IH;

    const double infoFont = IW / 200;
    t.LabelIp = {infoFont, IW * 3.5 / 4, IH * 2 / 7, IW / 40, IH / 7};
    t.LabelPort = {infoFont, IW * 3.5 / 4, IH * 2 / 7, IW / 40, IH * 3 / 7};
    t.LabelVoltage = {infoFont, IW * 3.5 / 4, IH * 1.5 / 7, IW / 40, IH * 5 / 7};

    // Width first, the height equal to it, then the place that centres it vertically.
    const double S = IW * 420 / kDesignInfoWidth;
    t.ImageStatus = {std::nullopt, S, S, IW * 2520 / kDesignInfoWidth, (IH - S) / 2};

    t.LabelClose.fontSize = infoFont;
    t.LabelClose.left = PW - x(255);
    t.LabelClose.top = y(150);

    const double M = x(720);
    t.ImageBypass = {std::nullopt, M, M, x(3480), y(480)};
    t.ImageNormal = {std::nullopt, M, M, x(4440), y(480)};
    for (int n = 1; n <= kButtons; ++n)
        t.ImageButton[n - 1] = {std::nullopt, M, M, x(buttonColumn(n)), y(buttonRow(n))};

    const double captionFont = IW / 300;
    t.LabelBypass = {captionFont, M, M / 2, x(3480), y(1320)};
    t.LabelNormal = {captionFont, M, M / 2, x(4440), y(1320)};

    // The number labels cover their buttons: button 1's size (width rounded), button n's left,
    // and the top of the first button of their row.
    const MemberGeometry &first = t.ImageButton[0];
    for (int n = 1; n <= kButtons; ++n) {
        const MemberGeometry &rowStart = t.ImageButton[n <= 6 ? 0 : 6];
        t.Labeltext[n - 1] = {IW / 100, double(roundHalfEven(*first.width)), *first.height,
                              *t.ImageButton[n - 1].left, *rowStart.top};
    }
    return t;
}

GridPlace gridPosition(int slot, double FW, double FH, double TW)
{
    const long long tw = roundHalfEven(TW);
    const long long m = tw / 23;
    const long long margin = tw / 22;
    const long long columnPitch = roundHalfEven(FW - double(m)) / kGridColumns;
    const long long rowPitch = roundHalfEven(FH - double(m)) / kGridColumns;
    return {double(columnPitch * (slot % kGridColumns) + margin),
            double(rowPitch * (slot / kGridColumns) + margin)};
}

long long centringOffset(double buttonSize, double labelSize)
{
    return roundHalfEven(buttonSize - labelSize) / 2; // C++ division rounds toward zero
}

} // namespace panels
