// Draws the program's pictures (relay lamps, link and mode marks, logo, icon) into assets/.
//
// Usage: QT_QPA_PLATFORM=offscreen quessa-artgen <assets folder>
// Writes <assets>/pictures/*.jpg (read beside the executable at run time) and
// <assets>/builtin/*.png (compiled into the program). The outputs are committed, so this
// only needs to run again when the artwork changes.
#include <QCoreApplication>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTextStream>

#include <functional>

namespace
{

// Everything is drawn on a 100 x 100 canvas and scaled, so one drawing serves every size.
constexpr qreal kCanvas = 100.0;

// The JPEGs have no transparency; this is the usual window face colour, so their corners
// disappear into the dialogs and panels that show them.
const QColor kWindowFace(0xF0, 0xF0, 0xF0);

using Drawing = std::function<void(QPainter &)>;

struct LampColours {
    QColor centre, middle, rim;
};

const LampColours kLampLit{QColor(0xE4, 0xFF, 0xD8), QColor(0x3C, 0xD8, 0x3A),
                           QColor(0x0B, 0x74, 0x12)};
const LampColours kLampDark{QColor(0xA8, 0xAC, 0xAA), QColor(0x6C, 0x70, 0x6E),
                            QColor(0x3A, 0x3D, 0x3C)};

struct TileColours {
    QColor top, bottom, border, glyph;
};

const TileColours kTileGreen{QColor(0x6A, 0xE0, 0x6A), QColor(0x17, 0x96, 0x28),
                             QColor(0x0C, 0x5E, 0x17), Qt::white};
const TileColours kTileOrange{QColor(0xFF, 0xC0, 0x57), QColor(0xE8, 0x6C, 0x00),
                              QColor(0x9A, 0x46, 0x00), Qt::white};
// Off: a pale face with a darker, engraved-looking letter, still legible at 20 px.
const TileColours kTileGrey{QColor(0xEA, 0xEA, 0xEA), QColor(0xB8, 0xB8, 0xB8),
                            QColor(0x80, 0x80, 0x80), QColor(0x86, 0x86, 0x86)};

// A soft white sheen over the upper part of a round or square face: reads as a glossy
// surface even at 20 px.
void drawSheen(QPainter &p, const QRectF &face, qreal radius)
{
    QRectF sheen(face.left() + face.width() * 0.12, face.top() + face.height() * 0.05,
                 face.width() * 0.76, face.height() * 0.46);
    QLinearGradient g(sheen.topLeft(), sheen.bottomLeft());
    g.setColorAt(0.0, QColor(255, 255, 255, 190));
    g.setColorAt(1.0, QColor(255, 255, 255, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    if (radius < 0)
        p.drawEllipse(sheen);
    else
        p.drawRoundedRect(sheen, radius, radius);
}

// A panel lamp: chrome bezel, recessed ring, coloured lens with a highlight.
void drawLamp(QPainter &p, const LampColours &c)
{
    const QPointF centre(50, 50);

    QLinearGradient bezel(0, 4, 0, 96);
    bezel.setColorAt(0.0, QColor(0xFA, 0xFA, 0xFA));
    bezel.setColorAt(1.0, QColor(0x80, 0x80, 0x80));
    p.setPen(QPen(QColor(0x5A, 0x5A, 0x5A), 1.5));
    p.setBrush(bezel);
    p.drawEllipse(centre, 46, 46);

    QLinearGradient ring(0, 10, 0, 90);
    ring.setColorAt(0.0, QColor(0x70, 0x70, 0x70));
    ring.setColorAt(1.0, QColor(0xE8, 0xE8, 0xE8));
    p.setPen(Qt::NoPen);
    p.setBrush(ring);
    p.drawEllipse(centre, 40, 40);

    QRadialGradient lens(QPointF(44, 42), 40, QPointF(40, 36));
    lens.setColorAt(0.0, c.centre);
    lens.setColorAt(0.55, c.middle);
    lens.setColorAt(1.0, c.rim);
    p.setBrush(lens);
    p.drawEllipse(centre, 35, 35);

    drawSheen(p, QRectF(15, 15, 70, 70), -1);
}

// A round push button in one colour; the glyph goes on top.
void drawRoundButton(QPainter &p, const QColor &top, const QColor &bottom, const QColor &border)
{
    QLinearGradient face(0, 4, 0, 96);
    face.setColorAt(0.0, top);
    face.setColorAt(1.0, bottom);
    p.setPen(QPen(border, 3));
    p.setBrush(face);
    p.drawEllipse(QPointF(50, 50), 45, 45);
    drawSheen(p, QRectF(8, 8, 84, 84), -1);
}

void drawTile(QPainter &p, const TileColours &c)
{
    const QRectF face(6, 6, 88, 88);
    QLinearGradient g(face.topLeft(), face.bottomLeft());
    g.setColorAt(0.0, c.top);
    g.setColorAt(1.0, c.bottom);
    p.setPen(QPen(c.border, 3));
    p.setBrush(g);
    p.drawRoundedRect(face, 14, 14);
    drawSheen(p, face, 12);
}

// A capital letter centred on the canvas, filled from its outline so it stays crisp.
void drawLetter(QPainter &p, const QString &letter, const QColor &colour, qreal height,
                const QColor &shadow = QColor(0, 0, 0, 70))
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setBold(true);
    font.setPixelSize(100);
    QPainterPath path;
    path.addText(0, 0, font, letter);
    const QRectF box = path.boundingRect();
    const qreal scale = height / box.height();
    QTransform t;
    t.translate(50, 50);
    t.scale(scale, scale);
    t.translate(-box.center().x(), -box.center().y());
    const QPainterPath placed = t.map(path);

    p.setPen(Qt::NoPen);
    p.setBrush(shadow);
    p.drawPath(placed.translated(1.5, 2.0));
    p.setBrush(colour);
    p.drawPath(placed);
}

void drawPlayTriangle(QPainter &p)
{
    // Centroid on the canvas centre, so the triangle looks centred in the circle.
    const QPolygonF tri{QPointF(38, 28), QPointF(38, 72), QPointF(74, 50)};
    p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::white);
    p.drawPolygon(tri);
}

void drawRun(QPainter &p)
{
    drawRoundButton(p, QColor(0x66, 0xE2, 0x66), QColor(0x12, 0x8E, 0x22),
                    QColor(0x0B, 0x5C, 0x14));
    drawPlayTriangle(p);
}

void drawStop(QPainter &p)
{
    drawRoundButton(p, QColor(0xFF, 0x78, 0x6A), QColor(0xC0, 0x16, 0x16),
                    QColor(0x7E, 0x0C, 0x0C));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(33, 33, 34, 34), 4, 4);
}

// A square input lamp, lit: bright lens in a dark frame, no letter (inputs have labels).
void drawLitSquare(QPainter &p)
{
    QLinearGradient frame(0, 4, 0, 96);
    frame.setColorAt(0.0, QColor(0xF4, 0xF4, 0xF4));
    frame.setColorAt(1.0, QColor(0x84, 0x84, 0x84));
    p.setPen(QPen(QColor(0x5A, 0x5A, 0x5A), 1.5));
    p.setBrush(frame);
    p.drawRoundedRect(QRectF(4, 4, 92, 92), 12, 12);

    const QRectF lens(13, 13, 74, 74);
    QRadialGradient g(QPointF(46, 44), 55, QPointF(40, 36));
    g.setColorAt(0.0, kLampLit.centre);
    g.setColorAt(0.5, kLampLit.middle);
    g.setColorAt(1.0, kLampLit.rim);
    p.setPen(QPen(QColor(0x0B, 0x5C, 0x14), 2));
    p.setBrush(g);
    p.drawRoundedRect(lens, 8, 8);
    drawSheen(p, lens, 7);
}

// The emblem: a blue tile with a white "Q" holding a lit green lamp.
void drawEmblem(QPainter &p)
{
    const QRectF tile(4, 4, 92, 92);
    QLinearGradient g(tile.topLeft(), tile.bottomRight());
    g.setColorAt(0.0, QColor(0x4A, 0x8E, 0xE6));
    g.setColorAt(1.0, QColor(0x10, 0x3A, 0x86));
    p.setPen(QPen(QColor(0x0C, 0x2C, 0x66), 2));
    p.setBrush(g);
    p.drawRoundedRect(tile, 20, 20);

    // The letter is placed by its "O" so the bowl, not the tail, sits in the middle.
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setBold(true);
    font.setPixelSize(100);
    QPainterPath bowl;
    bowl.addText(0, 0, font, QStringLiteral("O"));
    QPainterPath letter;
    letter.addText(0, 0, font, QStringLiteral("Q"));
    const QRectF box = bowl.boundingRect();
    const qreal scale = 60 / box.height();
    const QPointF bowlCentre(50, 46);
    QTransform t;
    t.translate(bowlCentre.x(), bowlCentre.y());
    t.scale(scale, scale);
    t.translate(-box.center().x(), -box.center().y());
    const QPainterPath placed = t.map(letter);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 80));
    p.drawPath(placed.translated(1.5, 2.0));
    p.setBrush(Qt::white);
    p.drawPath(placed);

    QRadialGradient lamp(bowlCentre + QPointF(-2, -3), 11, bowlCentre + QPointF(-4, -5));
    lamp.setColorAt(0.0, kLampLit.centre);
    lamp.setColorAt(0.6, kLampLit.middle);
    lamp.setColorAt(1.0, kLampLit.rim);
    p.setBrush(lamp);
    p.drawEllipse(bowlCentre, 9, 9);

    drawSheen(p, tile, 18);
}

QImage render(int size, bool opaque, const Drawing &draw)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(opaque ? kWindowFace : QColor(Qt::transparent));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.scale(size / kCanvas, size / kCanvas);
    draw(p);
    p.end();
    return opaque ? image.convertToFormat(QImage::Format_RGB32) : image;
}

bool save(const QImage &image, const QString &path)
{
    QImageWriter writer(path);
    if (path.endsWith(QLatin1String(".jpg"))) writer.setQuality(95);
    if (!writer.write(image)) {
        QTextStream(stderr) << path << ": " << writer.errorString() << '\n';
        return false;
    }
    QTextStream(stdout) << path << '\n';
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    // Text outlines need the font database, hence a GUI application (offscreen is fine).
    QGuiApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 2) {
        QTextStream(stderr) << "usage: quessa-artgen <assets folder>\n";
        return 2;
    }
    const QDir assets(args.at(1));
    const QString pictures = assets.filePath(QStringLiteral("pictures"));
    const QString builtin = assets.filePath(QStringLiteral("builtin"));
    QDir().mkpath(pictures);
    QDir().mkpath(builtin);

    const Drawing lampOn = [](QPainter &p) { drawLamp(p, kLampLit); };
    const Drawing lampOff = [](QPainter &p) { drawLamp(p, kLampDark); };
    const Drawing normalOn = [](QPainter &p) {
        drawTile(p, kTileGreen);
        drawLetter(p, QStringLiteral("N"), kTileGreen.glyph, 50);
    };
    const Drawing normalOff = [](QPainter &p) {
        drawTile(p, kTileGrey);
        drawLetter(p, QStringLiteral("N"), kTileGrey.glyph, 50, QColor(255, 255, 255, 200));
    };
    const Drawing bypassOn = [](QPainter &p) {
        drawTile(p, kTileOrange);
        drawLetter(p, QStringLiteral("B"), kTileOrange.glyph, 50);
    };
    const Drawing bypassOff = [](QPainter &p) {
        drawTile(p, kTileGrey);
        drawLetter(p, QStringLiteral("B"), kTileGrey.glyph, 50, QColor(255, 255, 255, 200));
    };

    struct Output {
        QString file;
        int size;
        Drawing draw;
    };
    const QList<Output> jpegs{
        {QStringLiteral("on.jpg"), 96, lampOn},
        {QStringLiteral("off.jpg"), 96, lampOff},
        {QStringLiteral("run.jpg"), 96, drawRun},
        {QStringLiteral("stop.jpg"), 96, drawStop},
        {QStringLiteral("nomal.jpg"), 96, normalOn},
        {QStringLiteral("nomal_off.jpg"), 96, normalOff},
        {QStringLiteral("bypass.jpg"), 96, bypassOn},
        {QStringLiteral("bypass_off.jpg"), 96, bypassOff},
        {QStringLiteral("logo.jpg"), 80, drawEmblem},
    };
    const QList<Output> pngs{
        {QStringLiteral("lamp_green.png"), 96, lampOn},
        {QStringLiteral("square_green.png"), 96, normalOn},
        {QStringLiteral("square_orange.png"), 96, bypassOn},
        {QStringLiteral("start_green.png"), 96, drawRun},
        {QStringLiteral("button_grey.png"), 96, lampOff},
        {QStringLiteral("square_lit_green.png"), 96, drawLitSquare},
        {QStringLiteral("logo.png"), 80, drawEmblem},
        {QStringLiteral("icon.png"), 256, drawEmblem},
    };

    bool ok = true;
    for (const Output &o : jpegs)
        ok = save(render(o.size, true, o.draw), QDir(pictures).filePath(o.file)) && ok;
    for (const Output &o : pngs)
        ok = save(render(o.size, false, o.draw), QDir(builtin).filePath(o.file)) && ok;
    return ok ? 0 : 1;
}
