// The on/off marks of a panel's images: the Tag text "1" or "0" decides, and a picture is loaded
// only when the mark changes.
#pragma once

namespace platform
{
class ImageControl;
}

namespace boardlink
{

// Pictures beside the executable.
inline constexpr char kRelayOnPicture[] = "on.jpg";
inline constexpr char kRelayOffPicture[] = "off.jpg";
inline constexpr char kNormalOnPicture[] = "nomal.jpg";
inline constexpr char kNormalOffPicture[] = "nomal_off.jpg";
inline constexpr char kBypassOnPicture[] = "bypass.jpg";
inline constexpr char kBypassOffPicture[] = "bypass_off.jpg";
inline constexpr char kLinkRunPicture[] = "run.jpg";
inline constexpr char kLinkStopPicture[] = "stop.jpg";

// Moves a mark to on (off): only when the Tag reads 0 (1), it becomes "1" ("0") and the picture
// is loaded. A picture that cannot be loaded leaves the image as it was; the mark still moves.
// Returns whether the mark moved.
bool switchMark(platform::ImageControl *image, bool on, const char *onPicture,
                const char *offPicture);

// Relay images.
bool ledon(platform::ImageControl *image);
bool ledoff(platform::ImageControl *image);

} // namespace boardlink
