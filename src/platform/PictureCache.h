// Decoded pictures shared by every image that shows them: picture files by path, size and
// modification time, and the pictures compiled into the program.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace platform
{

// The picture in the file at `path`, decoded once while the file stays as it is. A file that is
// replaced or changed (another size, modification time or file) is read and decoded again, so a
// picture a person swaps while the program runs still shows. A missing or unreadable file gives
// a null pixmap and is not remembered: it is tried again next time.
// A built-in picture's name (BuiltinPictures.h) gives that picture, made ready on first use.
QPixmap pictureFromFile(const QString &path);

// An icon of a built-in picture, made ready only when the desktop asks for it: an offscreen or
// minimised window never pays for its pixels.
QIcon builtinIcon(const QString &name);

// The picture scaled to `size` device pixels as a stretched label scales it (smooth, ignoring
// the aspect ratio), with that pixel ratio: made once for all images of that picture and size.
QPixmap scaledPicture(const QPixmap &picture, const QSize &size, qreal dpr);

// How many times a picture file was read and decoded since the program started; tests read it.
int pictureFileDecodes();

} // namespace platform
