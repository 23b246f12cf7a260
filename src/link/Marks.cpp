// Mark switching for relay and mode images.
#include "Marks.h"

#include "platform/Controls.h"
#include "platform/Tag.h"

namespace boardlink
{

bool switchMark(platform::ImageControl *image, bool on, const char *onPicture,
                const char *offPicture)
{
    if (!image) return false;
    // The numeric reading of the Tag: "1" and " 1" are on; a mark that reads neither 0 nor 1
    // is left alone in both directions.
    const double mark = image->tagNumber();
    if (on && mark == 0) {
        platform::setTag(image, QStringLiteral("1"));
        image->loadAppPicture(QString::fromLatin1(onPicture));
        return true;
    }
    if (!on && mark == 1) {
        platform::setTag(image, QStringLiteral("0"));
        image->loadAppPicture(QString::fromLatin1(offPicture));
        return true;
    }
    return false;
}

bool ledon(platform::ImageControl *image)
{
    return switchMark(image, true, kRelayOnPicture, kRelayOffPicture);
}

bool ledoff(platform::ImageControl *image)
{
    return switchMark(image, false, kRelayOnPicture, kRelayOffPicture);
}

} // namespace boardlink
