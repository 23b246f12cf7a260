// The window's layout math as pure functions, in twips: the minimum size, the three areas, the
// template panel and its members, the grid places of the panels and the centring of the relay
// numbers on their buttons.
#pragma once

#include "link/RelayProtocol.h"

#include <array>
#include <optional>

namespace panels
{

inline constexpr double kMinWindowWidth = 12000;
inline constexpr double kMinWindowHeight = 8300;

// The template panel's design size and its information box's design width: the members'
// places are fractions of these.
inline constexpr double kDesignPanelWidth = 5415;
inline constexpr double kDesignPanelHeight = 3855;
inline constexpr double kDesignInfoWidth = 3015;

inline constexpr int kGridColumns = 3;
inline constexpr int kButtons = boardlink::kRelayCount;

// Nearest integer, halves to the even neighbour (2.5 -> 2, 3.5 -> 4).
long long roundHalfEven(double x);

// Step 1: the window's size after the minimum is applied.
struct WindowSize {
    double width = 0;
    double height = 0;
};
WindowSize minimumWindowSize(double W, double H);

// Steps 2 to 6: the three areas for a window of W x H. `current` holds the values the controls
// have now; a step whose size would be negative keeps the current value and the later steps read
// that one.
struct WindowAreas {
    double frameMainWidth = 0;
    double frameMainHeight = 0;
    double frame2Height = 0;
    double frame3Top = 0;
    double list1Height = 0;
};
WindowAreas windowAreas(double W, double H, double frame2Width, double frame3Height,
                        const WindowAreas &current);

// Steps 7 and 8: the template panel, one cell of the 3 x 3 grid in a panel area FW x FH.
struct PanelSize {
    double width = 0;
    double height = 0;
};
PanelSize templatePanelSize(double FW, double FH);

// One member's new geometry and font size; an empty field stays as it is.
struct MemberGeometry {
    std::optional<double> fontSize;
    std::optional<double> width;
    std::optional<double> height;
    std::optional<double> left;
    std::optional<double> top;
};

// Step 9: every template member for a template panel PW x PH.
struct TemplateLayout {
    MemberGeometry FrameInfo;
    MemberGeometry LabelIp;
    MemberGeometry LabelPort;
    MemberGeometry LabelVoltage;
    MemberGeometry ImageStatus;
    MemberGeometry LabelClose;
    MemberGeometry ImageBypass;
    MemberGeometry ImageNormal;
    std::array<MemberGeometry, kButtons> ImageButton; // button n at n - 1
    MemberGeometry LabelBypass;
    MemberGeometry LabelNormal;
    std::array<MemberGeometry, kButtons> Labeltext;
};
TemplateLayout templateLayout(double PW, double PH);

// Button columns and rows of the design panel (the last column sits at 4400, not 4440).
double buttonColumn(int n); // n = 1..12
double buttonRow(int n);

// Where the panel in `slot` (0..8, row by row from the top left) goes in a panel area FW x FH,
// for a template panel TW wide. Both margins come from the template's width.
struct GridPlace {
    double left = 0;
    double top = 0;
};
GridPlace gridPosition(int slot, double FW, double FH, double TW);

// The offset that centres a number label on its button: round(button - label) div 2, rounding
// toward zero.
long long centringOffset(double buttonSize, double labelSize);

} // namespace panels
