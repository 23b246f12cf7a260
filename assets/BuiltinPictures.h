// The pictures compiled into the program (library quessa_builtin_pictures), by name.
#pragma once

#include <QImage>

namespace builtinpictures
{

inline constexpr char kLampGreen[] = ":/builtin/lamp_green.png";       // relay button template
inline constexpr char kSquareGreen[] = ":/builtin/square_green.png";   // Normal mark template
inline constexpr char kSquareOrange[] = ":/builtin/square_orange.png"; // Bypass mark template
inline constexpr char kStartGreen[] = ":/builtin/start_green.png";     // link status at start
inline constexpr char kButtonGrey[] = ":/builtin/button_grey.png";     // Wi-Fi IO outputs at start
inline constexpr char kSquareLitGreen[] = ":/builtin/square_lit_green.png"; // Wi-Fi IO inputs
inline constexpr char kLogo[] = ":/builtin/logo.png";                       // About box fallback
inline constexpr char kIcon[] = ":/builtin/icon.png";                       // window icon

// Whether `name` is in the form of a built-in picture's name (":/builtin/...").
bool isBuiltinName(const QString &name);

// The built-in picture of that name (one of the names above), premultiplied ARGB over the
// program's own read-only pixels: nothing is decoded or copied. A null image for another name.
QImage image(const QString &name);

namespace generated
{
struct Entry {
    const char *name;
    int width;
    int height;
    const char *pixels;
};
} // namespace generated

} // namespace builtinpictures
