// Resource paths of the pictures compiled into the program (library quessa_builtin_pictures).
#pragma once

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

} // namespace builtinpictures
