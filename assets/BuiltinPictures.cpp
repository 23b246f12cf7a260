// Lookup of the built-in pictures that quessa-pixels turned into arrays at build time.
#include "BuiltinPictures.h"

namespace builtinpictures
{
namespace generated
{
extern const Entry kEntries[];
extern const int kEntryCount;
} // namespace generated

namespace
{
constexpr char kPrefix[] = ":/builtin/";
}

bool isBuiltinName(const QString &name)
{
    return name.startsWith(QLatin1String(kPrefix));
}

QImage image(const QString &name)
{
    for (int i = 0; i < generated::kEntryCount; ++i) {
        const generated::Entry &e = generated::kEntries[i];
        if (name == QLatin1String(e.name))
            return QImage(reinterpret_cast<const uchar *>(e.pixels), e.width, e.height,
                          qsizetype(e.width) * 4, QImage::Format_ARGB32_Premultiplied);
    }
    return QImage();
}

} // namespace builtinpictures
