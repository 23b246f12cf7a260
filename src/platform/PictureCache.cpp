// The picture cache: one decoded copy of each picture file while the file is unchanged, and one
// scaled copy of a picture per size for the images that stretch it.
#include "PictureCache.h"

#include "BuiltinPictures.h"

#include <QFileInfo>
#include <QHash>
#include <QIconEngine>
#include <QImageReader>
#include <QPainter>
#include <QPixmapCache>

#include <sys/stat.h>

namespace platform
{
namespace
{

// What identifies one version of a file. The modification time in nanoseconds, the size and the
// file itself (a replacement by rename is another file) tell a changed picture from the old one.
struct FileStamp {
    qint64 size = -1;
    qint64 mtimeNs = 0;
    quint64 inode = 0;
    quint64 device = 0;
    bool operator==(const FileStamp &) const = default;
};

struct Entry {
    FileStamp stamp;
    QPixmap picture;
};

// At most this many pictures are kept; the program shows a handful.
constexpr qsizetype kMaxEntries = 64;

QHash<QString, Entry> &cache()
{
    static QHash<QString, Entry> entries;
    return entries;
}

int &decodes()
{
    static int n = 0;
    return n;
}

bool stampOf(const QString &path, FileStamp *stamp)
{
    if (path.startsWith(u':')) {
        // A resource: compiled in, it never changes while the program runs.
        const QFileInfo info(path);
        if (!info.exists()) return false;
        *stamp = {info.size(), 0, 0, 0};
        return true;
    }
    struct stat st {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *stamp = {qint64(st.st_size), qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
              quint64(st.st_ino), quint64(st.st_dev)};
    return true;
}

// Hands every request to an icon of the picture, made on the first request.
class BuiltinIconEngine : public QIconEngine
{
  public:
    explicit BuiltinIconEngine(const QString &name) : m_name(name) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        icon().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return icon().pixmap(size, mode, state);
    }
    QSize actualSize(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return icon().actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return icon().availableSizes(mode, state);
    }
    bool isNull() override { return false; }
    QString key() const override { return QStringLiteral("quessa-builtin"); }
    QIconEngine *clone() const override { return new BuiltinIconEngine(m_name); }

  private:
    const QIcon &icon()
    {
        if (m_icon.isNull()) m_icon = QIcon(pictureFromFile(m_name));
        return m_icon;
    }

    QString m_name;
    QIcon m_icon;
};

} // namespace

QIcon builtinIcon(const QString &name)
{
    return QIcon(new BuiltinIconEngine(name));
}

QPixmap pictureFromFile(const QString &path)
{
    if (builtinpictures::isBuiltinName(path)) {
        // Compiled in: converted to a pixmap once, on first use.
        static QHash<QString, QPixmap> builtins;
        auto it = builtins.constFind(path);
        if (it == builtins.cend())
            it = builtins.insert(path, QPixmap::fromImage(builtinpictures::image(path)));
        return *it;
    }
    FileStamp stamp;
    if (!stampOf(path, &stamp)) {
        cache().remove(path);
        return QPixmap();
    }
    auto it = cache().constFind(path);
    if (it != cache().cend() && it->stamp == stamp) return it->picture;

    ++decodes();
    QImageReader reader(path);
    const QImage image = reader.read();
    if (image.isNull()) {
        cache().remove(path);
        return QPixmap();
    }
    QPixmap picture = QPixmap::fromImage(image);
    if (cache().size() >= kMaxEntries && !cache().contains(path)) cache().clear();
    cache().insert(path, {stamp, picture});
    return picture;
}

int pictureFileDecodes()
{
    return decodes();
}

QPixmap scaledPicture(const QPixmap &picture, const QSize &size, qreal dpr)
{
    const QString key = QStringLiteral("quessa-scaled-%1-%2x%3@%4")
                            .arg(picture.cacheKey())
                            .arg(size.width())
                            .arg(size.height())
                            .arg(dpr);
    QPixmap scaled;
    if (QPixmapCache::find(key, &scaled)) return scaled;
    scaled = QPixmap::fromImage(
        picture.toImage().scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    scaled.setDevicePixelRatio(dpr);
    QPixmapCache::insert(key, scaled);
    return scaled;
}

} // namespace platform
