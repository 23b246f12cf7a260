// The picture files beside the executable that the windows show, named in one place.
#pragma once

namespace platform
{

inline constexpr char kPictureOn[] = "on.jpg";   // relay, output and input on
inline constexpr char kPictureOff[] = "off.jpg"; // relay, output and input off
inline constexpr char kPictureNormalOn[] = "nomal.jpg";
inline constexpr char kPictureNormalOff[] = "nomal_off.jpg";
inline constexpr char kPictureBypassOn[] = "bypass.jpg";
inline constexpr char kPictureBypassOff[] = "bypass_off.jpg";
inline constexpr char kPictureRun[] = "run.jpg";   // link status: a click connects
inline constexpr char kPictureStop[] = "stop.jpg"; // link status: connected
inline constexpr char kPictureLogo[] = "logo.jpg"; // the About box

} // namespace platform
