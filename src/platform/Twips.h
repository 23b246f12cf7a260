// Geometry in twips (1/1440 inch), kept as fractional numbers on each control and mapped to
// pixels by the screen's logical DPI.
#pragma once

#include <QSize>
#include <QSizeF>

#include <functional>

class QWidget;

namespace platform
{

// Twips per pixel on the primary screen (15 at 96 DPI).
double twipsPerPixel();
int twipsToPixels(double twips);
double pixelsToTwips(int pixels);
// The primary screen's available area (without panels and docks) in twips.
QSizeF availableScreenTwips();

// A window's size with its frame (title bar, borders) where the window system gives one;
// before the window is shown, and where there is no frame, its inner size.
QSize outerSize(const QWidget *window);
// What the frame adds to a window's inner size (zero where unknown).
QSize frameExtra(const QWidget *window);
// Calls `fit` when `window` is shown, and again whenever its frame turns out other than at the
// last call: a window manager's frame is known only some time after the window is mapped (on
// X11 once it sets _NET_FRAME_EXTENTS), and no event says when. So a window whose twips size is
// its outer size makes its inner size and minimum room for the frame each time it is known.
void fitToFrame(QWidget *window, std::function<void()> fit);

// Fractional geometry of a control, relative to its container. A window's width and height
// are its outer size. A control whose twips were never
// set reports its pixel geometry converted to twips.
double twLeft(const QWidget *w);
double twTop(const QWidget *w);
double twWidth(const QWidget *w);
double twHeight(const QWidget *w);
void setTwLeft(QWidget *w, double v);
void setTwTop(QWidget *w, double v);
// Negative sizes are refused, as the toolkit refuses them: the control keeps its size.
bool setTwWidth(QWidget *w, double v);
bool setTwHeight(QWidget *w, double v);
void setTwGeometry(QWidget *w, double left, double top, double width, double height);
// Re-applies the stored twips to the pixel geometry (after a DPI change or a copy).
void applyTwips(QWidget *w);

// Font size in points, fractional; the toolkit picks the nearest size the font offers.
void setFontSize(QWidget *w, double points);
double fontSize(const QWidget *w);

} // namespace platform

#include <QFont>

namespace platform
{

// "宋体" (SimSun) where it is installed; otherwise the desktop's sans font, with the Chinese fonts
// a Linux desktop has as fallbacks, opened only when a Chinese text is shown.
QFont songFont(double points, bool bold = false);

} // namespace platform
