// Twips <-> pixels and the fractional geometry stored on controls.
#include "Twips.h"

#include <QEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>
#include <QVariant>
#include <QWidget>
#include <cmath>

namespace platform
{
namespace
{
constexpr const char *kLeft = "twLeft";
constexpr const char *kTop = "twTop";
constexpr const char *kWidth = "twWidth";
constexpr const char *kHeight = "twHeight";

double stored(const QWidget *w, const char *name, int pixels)
{
    const QVariant v = w->property(name);
    return v.isValid() ? v.toDouble() : pixelsToTwips(pixels);
}

void place(QWidget *w)
{
    const int x = twipsToPixels(twLeft(w));
    const int y = twipsToPixels(twTop(w));
    if (w->isWindow()) return; // a window's place is the window manager's; only its size is ours
    w->move(x, y);
}

// Watches one window's frame for fitToFrame(); lives as the window's child.
class FrameWatch : public QObject
{
  public:
    FrameWatch(QWidget *window, std::function<void()> fit)
        : QObject(window), m_window(window), m_fit(std::move(fit))
    {
        window->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject *watched, QEvent *e) override
    {
        if (watched != m_window) return false;
        switch (e->type()) {
        case QEvent::Show:
            fitNow();
            break;
        // What the window system does once it has put a frame round the window.
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::WindowActivate:
        case QEvent::ActivationChange:
            if (m_fitted.isValid() && m_window->isVisible() && frameExtra(m_window) != m_fitted)
                fitNow();
            break;
        default:
            break;
        }
        return false;
    }

  private:
    void fitNow()
    {
        m_fitted = frameExtra(m_window);
        m_fit();
    }

    QWidget *m_window;
    std::function<void()> m_fit;
    QSize m_fitted; // the frame at the last fit; invalid before the first
};

void size(QWidget *w)
{
    const QSize s(twipsToPixels(twWidth(w)), twipsToPixels(twHeight(w)));
    if (w->isWindow())
        w->resize(s - frameExtra(w)); // a window's twips size includes its frame
    else
        w->resize(s);
}
} // namespace

double twipsPerPixel()
{
    double dpi = 96.0;
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        if (QScreen *s = app->primaryScreen()) dpi = s->logicalDotsPerInch();
    }
    if (!(dpi > 0.0)) dpi = 96.0;
    return 1440.0 / dpi;
}

int twipsToPixels(double twips)
{
    return int(std::lround(twips / twipsPerPixel()));
}
double pixelsToTwips(int pixels)
{
    return pixels * twipsPerPixel();
}

QSizeF availableScreenTwips()
{
    QSize px(1024, 768);
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        if (QScreen *s = app->primaryScreen()) px = s->availableGeometry().size();
    }
    return {pixelsToTwips(px.width()), pixelsToTwips(px.height())};
}

double twLeft(const QWidget *w)
{
    return stored(w, kLeft, w->isWindow() ? 0 : w->x());
}
double twTop(const QWidget *w)
{
    return stored(w, kTop, w->isWindow() ? 0 : w->y());
}
QSize outerSize(const QWidget *window)
{
    return window->frameGeometry().size();
}

QSize frameExtra(const QWidget *window)
{
    return (window->frameGeometry().size() - window->size()).expandedTo(QSize(0, 0));
}

void fitToFrame(QWidget *window, std::function<void()> fit)
{
    new FrameWatch(window, std::move(fit));
}

double twWidth(const QWidget *w)
{
    return stored(w, kWidth, w->isWindow() ? outerSize(w).width() : w->width());
}
double twHeight(const QWidget *w)
{
    return stored(w, kHeight, w->isWindow() ? outerSize(w).height() : w->height());
}

void setTwLeft(QWidget *w, double v)
{
    w->setProperty(kLeft, v);
    place(w);
}

void setTwTop(QWidget *w, double v)
{
    w->setProperty(kTop, v);
    place(w);
}

bool setTwWidth(QWidget *w, double v)
{
    if (!(v >= 0.0)) return false;
    w->setProperty(kWidth, v);
    size(w);
    return true;
}

bool setTwHeight(QWidget *w, double v)
{
    if (!(v >= 0.0)) return false;
    w->setProperty(kHeight, v);
    size(w);
    return true;
}

void setTwGeometry(QWidget *w, double left, double top, double width, double height)
{
    w->setProperty(kLeft, left);
    w->setProperty(kTop, top);
    if (width >= 0.0) w->setProperty(kWidth, width);
    if (height >= 0.0) w->setProperty(kHeight, height);
    applyTwips(w);
}

void applyTwips(QWidget *w)
{
    size(w);
    place(w);
}

void setFontSize(QWidget *w, double points)
{
    QFont f = w->font();
    f.setPointSizeF(points > 0.5 ? points : 0.5);
    w->setFont(f);
    w->setProperty("fontPt", points);
}

double fontSize(const QWidget *w)
{
    const QVariant v = w->property("fontPt");
    return v.isValid() ? v.toDouble() : w->font().pointSizeF();
}

QFont songFont(double points, bool bold)
{
    // Where SimSun is missing, the desktop's own sans font comes next, so Latin text never needs
    // a Chinese font; the Chinese fonts after it are only fallbacks for the characters that font
    // lacks. Listed first, a Chinese font of about 10 MB would be opened and laid out for every
    // English caption.
    // Families that are not installed are left out of the list once, here: each one the font
    // matcher meets first costs a fontconfig substitution query per font it makes, and the
    // matcher would pass over it anyway. The desktop's font stays, whatever its name.
    static const QStringList families = [] {
        const QString desktopSans = QFont().defaultFamily();
        const QStringList installed = QFontDatabase::families();
        QStringList list;
        for (const QString &f :
             {QStringLiteral("SimSun"), QStringLiteral("宋体"), desktopSans,
              QStringLiteral("WenQuanYi Zen Hei"), QStringLiteral("Noto Sans CJK SC"),
              QStringLiteral("Noto Sans CJK")}) {
            if (f == desktopSans || installed.contains(f, Qt::CaseInsensitive)) list.append(f);
        }
        return list;
    }();
    QFont f;
    f.setFamilies(families);
    f.setPointSizeF(points);
    f.setBold(bold);
    return f;
}

} // namespace platform
