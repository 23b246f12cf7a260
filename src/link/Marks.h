// The on/off marks of a panel's images: the Tag text "1" or "0" decides, and a picture is loaded
// only when the mark changes.
#pragma once

#include "platform/Pictures.h"

namespace platform
{
class ImageControl;
}

namespace boardlink
{

// The panel's pictures (platform/Pictures.h).
inline constexpr const char *kRelayOnPicture = platform::kPictureOn;
inline constexpr const char *kRelayOffPicture = platform::kPictureOff;
inline constexpr const char *kNormalOnPicture = platform::kPictureNormalOn;
inline constexpr const char *kNormalOffPicture = platform::kPictureNormalOff;
inline constexpr const char *kBypassOnPicture = platform::kPictureBypassOn;
inline constexpr const char *kBypassOffPicture = platform::kPictureBypassOff;
inline constexpr const char *kLinkRunPicture = platform::kPictureRun;
inline constexpr const char *kLinkStopPicture = platform::kPictureStop;

// Moves a mark to on (off): only when the Tag reads 0 (1), it becomes "1" ("0") and the picture
// is loaded. A picture that cannot be loaded leaves the image as it was; the mark still moves.
// Returns whether the mark moved.
bool switchMark(platform::ImageControl *image, bool on, const char *onPicture,
                const char *offPicture);

// Relay images.
bool ledon(platform::ImageControl *image);
bool ledoff(platform::ImageControl *image);

} // namespace boardlink
