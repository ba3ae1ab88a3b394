/*
 * Supplies the program's icons. icon looks up a desktop theme name for the id and returns the
 * theme's picture when the theme has it; otherwise it falls back to builtIn. builtIn paints the id
 * with Draw at four pixel sizes. Draw and its shape helpers all work on one fixed 32-unit grid, so
 * builtIn only has to scale the painter before calling it. The helpers share the palette constants
 * and keep the pen Draw sets first, while each sets its own brush; Application and LinkOverlay
 * have no theme name and always come from the drawing.
 */
#include "gui/browser/AppIcons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>

namespace {

// Side of the grid every shape is laid out on; builtIn scales it to each pixel size, e.g. 16 / 32
// = 0.5 for the smallest pixmap.
constexpr int kSize = 32;

// Palette shared by the shapes: kInk is the outline pen Draw sets for every id, and kPaper is the
// light fill for sheets and holes.
const QColor kInk(0x2e, 0x34, 0x40);
const QColor kBlue(0x2a, 0x6f, 0xb8);
const QColor kGreen(0x3a, 0x8f, 0x3e);
const QColor kRed(0xc0, 0x39, 0x2b);
const QColor kGold(0xd9, 0xa4, 0x1e);
const QColor kPaper(0xfa, 0xfa, 0xf5);

// The points describe the left-pointing arrow. For the right one each point is mirrored about the
// grid's middle, x becoming 32 − x, so the tip at x 4 moves to x 28 and the tail's x 28 moves to
// 4.
void Arrow(QPainter& p, bool left) {
    QPolygonF shape{{4, 16}, {15, 5}, {15, 11}, {28, 11}, {28, 21}, {15, 21}, {15, 27}};
    if (!left)
        for (QPointF& pt : shape)
            pt.setX(kSize - pt.x());
    p.setBrush(kBlue);
    p.drawPolygon(shape);
}

// A key lying left to right in the given colour: a round bow, a shaft and one bit hanging below
// it. The kPaper hole is painted last so it shows on top of the bow.
void Key(QPainter& p, const QColor& color) {
    p.setBrush(color);
    p.drawEllipse(QRectF(3, 9, 13, 13));
    p.drawRect(QRectF(15, 13.5, 14, 4));
    p.drawRect(QRectF(23, 17, 3, 5));
    p.setBrush(kPaper);
    p.drawEllipse(QRectF(6.5, 13, 5, 5));
}

// The shackle is one path: up the left post, a half circle over the top (from 180° back to 0°),
// then down the right post to y 15 when closed or y 9 when open. The open path is then shifted 6
// right and 2 up, so it looks lifted off the body. It is stroked with no brush so the arc stays
// hollow. It is drawn before the body, so the body covers its lower ends.
void Padlock(QPainter& p, bool open, const QColor& body) {
    p.setBrush(Qt::NoBrush);
    QPen shackle(kInk, 3);
    p.setPen(shackle);
    QPainterPath arc;
    arc.moveTo(10, 15);
    arc.lineTo(10, 10);
    arc.arcTo(QRectF(10, 3, 12, 12), 180, -180);
    arc.lineTo(22, open ? 9 : 15);
    if (open) arc.translate(6, -2);
    p.drawPath(arc);
    // Back to the thin outline, because the 3-wide shackle pen would otherwise frame the body and
    // keyhole.
    p.setPen(QPen(kInk, 1.5));
    p.setBrush(body);
    p.drawRoundedRect(QRectF(6, 14, 20, 15), 2, 2);
    p.setBrush(kInk);
    p.drawEllipse(QRectF(14, 18.5, 4, 4));
    p.drawRect(QRectF(15.25, 21, 1.5, 4));
}

// A sheet with four rows 5.5 units apart (y 7.5, 13, 18.5, 24), each a square bullet and a bar.
// For details the bar shrinks from 15 to 8 units and a second bar at x 21 adds a column.
void Lines(QPainter& p, bool details) {
    p.setBrush(kPaper);
    p.drawRect(QRectF(3, 4, 26, 24));
    p.setBrush(kBlue);
    for (int i = 0; i < 4; ++i) {
        const double y = 7.5 + i * 5.5;
        p.drawRect(QRectF(6, y, 3, 3));
        p.drawRect(QRectF(11, y + 0.75, details ? 8 : 15, 1.5));
        if (details) p.drawRect(QRectF(21, y + 0.75, 5, 1.5));
    }
}

// The back of the folder, with its tab, is a darker gold. The front is painted over it: a
// rectangle when closed, or a slanted flap from x 6 to 31 along its top edge when open. Either way
// the tab and the back's upper edge stay visible.
void FolderShape(QPainter& p, bool open) {
    p.setBrush(kGold.darker(115));
    p.drawPolygon(QPolygonF{{2, 8}, {12, 8}, {15, 11}, {30, 11}, {30, 27}, {2, 27}});
    p.setBrush(kGold);
    if (open)
        p.drawPolygon(QPolygonF{{6, 15}, {31, 15}, {27, 27}, {2, 27}});
    else
        p.drawRect(QRectF(2, 14, 28, 13));
}

// Every case starts from the 1.5-wide ink pen set here. A case that changes the pen does so only
// after the shapes that need the outline.
void Draw(QPainter& p, AppIcons::Id id) {
    p.setPen(QPen(kInk, 1.5));
    switch (id) {
    case AppIcons::Back:
        Arrow(p, true);
        break;
    case AppIcons::Forward:
        Arrow(p, false);
        break;
    case AppIcons::Up:
        p.setBrush(kBlue);
        p.drawPolygon(QPolygonF{{16, 4}, {27, 15}, {21, 15}, {21, 28}, {11, 28}, {11, 15}, {5, 15}});
        break;
    case AppIcons::LoadKey:
        Key(p, kGold);
        break;
    case AppIcons::UnloadKey:
        Key(p, QColor(0xb0, 0xb0, 0xb0));
        // The red bar comes after the grey key, so it crosses the key from corner to corner.
        p.setPen(QPen(kRed, 3));
        p.drawLine(QPointF(5, 5), QPointF(27, 27));
        break;
    case AppIcons::Decrypt:
        Padlock(p, true, kGreen);
        break;
    case AppIcons::Encrypt:
        Padlock(p, false, kRed);
        break;
    case AppIcons::Delete:
        p.setBrush(QColor(0xd0, 0xd4, 0xd8));
        p.drawPolygon(QPolygonF{{8, 9}, {24, 9}, {22, 29}, {10, 29}});
        p.drawRect(QRectF(5, 5, 22, 4));
        p.drawRect(QRectF(13, 2, 6, 3));
        // Three vertical ribs spaced 3.5 apart on the bin's front, drawn after the body so they
        // lie on top.
        for (double x : {12.5, 16.0, 19.5})
            p.drawLine(QPointF(x, 12), QPointF(x, 26));
        break;
    case AppIcons::Compress:
        p.setBrush(QColor(0xc8, 0x9b, 0x62));
        p.drawRect(QRectF(4, 8, 24, 20));
        p.drawPolygon(QPolygonF{{4, 8}, {9, 3}, {23, 3}, {28, 8}});
        p.setBrush(kInk);
        // Five zipper teeth, 3 units apart from y 5 down. They alternate between x 14 and x 16, so
        // they zigzag down the box's middle.
        for (int i = 0; i < 5; ++i)
            p.drawRect(QRectF(i % 2 ? 16 : 14, 5 + i * 3, 2, 3));
        break;
    case AppIcons::ListView:
        Lines(p, false);
        break;
    case AppIcons::DetailView:
        Lines(p, true);
        break;
    case AppIcons::Refresh: {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(kGreen, 4));
        // Arc angles are in sixteenths of a degree. The arc starts at 60° and sweeps 290°, leaving
        // a 70° gap; the arrowhead below sits at the arc's 60° start.
        p.drawArc(QRectF(6, 6, 20, 20), 60 * 16, 290 * 16);
        p.setPen(QPen(kInk, 1));
        p.setBrush(kGreen);
        p.drawPolygon(QPolygonF{{18, 1}, {27, 7}, {17, 12}});
        break;
    }
    case AppIcons::Options:
        p.setBrush(QColor(0x8a, 0x94, 0xa0));
        // Eight teeth, one every 45°. Each is drawn in a frame moved to the centre and rotated,
        // and save/restore resets the frame so the rotations do not add up. The body circle drawn
        // afterwards covers the teeth's inner ends.
        for (int i = 0; i < 8; ++i) {
            p.save();
            p.translate(16, 16);
            p.rotate(i * 45);
            p.drawRect(QRectF(-2.5, -14, 5, 6));
            p.restore();
        }
        p.drawEllipse(QRectF(6, 6, 20, 20));
        p.setBrush(kPaper);
        p.drawEllipse(QRectF(12, 12, 8, 8));
        break;
    case AppIcons::Search:
        // The thick, round-capped handle comes first, so the lens drawn over it hides the handle's
        // inner end.
        p.setPen(QPen(kInk, 4, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(19, 19), QPointF(28, 28));
        p.setPen(QPen(kInk, 2));
        p.setBrush(QColor(0xcf, 0xe6, 0xf7));
        p.drawEllipse(QRectF(3, 3, 18, 18));
        break;
    case AppIcons::Exit:
        p.setBrush(QColor(0x8b, 0x5a, 0x2b));
        p.drawRect(QRectF(5, 3, 14, 26));
        p.setBrush(kRed);
        p.drawPolygon(QPolygonF{{17, 12}, {24, 12}, {24, 8}, {31, 16}, {24, 24}, {24, 20}, {17, 20}});
        break;
    case AppIcons::Application:
        p.setBrush(kBlue);
        // An immediately invoked lambda builds the shield: top point, right shoulder, then two
        // cubic curves meeting at the bottom point (16, 30).
        p.drawPath([] {
            QPainterPath shield;
            shield.moveTo(16, 2);
            shield.lineTo(28, 7);
            shield.cubicTo(28, 19, 23, 26, 16, 30);
            shield.cubicTo(9, 26, 4, 19, 4, 7);
            shield.closeSubpath();
            return shield;
        }());
        p.setPen(QPen(kPaper, 1.5));
        p.setBrush(kPaper);
        // A kPaper padlock inside the shield: the body, then an open arc over its top half (0° to
        // 180°) as the shackle.
        p.drawRoundedRect(QRectF(11, 15, 10, 8), 1, 1);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(kPaper, 2));
        p.drawArc(QRectF(12.5, 9, 7, 10), 0, 180 * 16);
        break;
    case AppIcons::Folder:
        FolderShape(p, false);
        break;
    case AppIcons::FolderOpen:
        FolderShape(p, true);
        break;
    case AppIcons::Information:
        p.setBrush(kBlue);
        p.drawEllipse(QRectF(2, 2, 28, 28));
        // The pen is removed so the dot and stem of the "i" get no ink outline.
        p.setPen(Qt::NoPen);
        p.setBrush(kPaper);
        p.drawEllipse(QRectF(14, 7, 4, 4));
        p.drawRect(QRectF(14, 13, 4, 12));
        break;
    case AppIcons::LinkOverlay:
        p.setBrush(kPaper);
        // Only a small kPaper square in the bottom-left corner is painted, with an arrow pointing
        // up and right; the rest of the grid stays transparent.
        p.drawRect(QRectF(0.75, 18.75, 12.5, 12.5));
        p.setPen(QPen(kInk, 2));
        p.drawLine(QPointF(4, 28), QPointF(10, 22));
        p.drawLine(QPointF(6, 22), QPointF(10, 22));
        p.drawLine(QPointF(10, 22), QPointF(10, 26));
        break;
    }
}

} // namespace

// An empty name makes icon skip the theme and draw the picture.
QString AppIcons::themeName(Id id) {
    switch (id) {
    case Back:
        return QStringLiteral("go-previous");
    case Forward:
        return QStringLiteral("go-next");
    case Up:
        return QStringLiteral("go-up");
    case LoadKey:
        return QStringLiteral("dialog-password");
    case UnloadKey:
        return QStringLiteral("system-lock-screen");
    case Decrypt:
        return QStringLiteral("document-decrypt");
    case Encrypt:
        return QStringLiteral("document-encrypt");
    case Delete:
        return QStringLiteral("edit-delete");
    case Compress:
        return QStringLiteral("package-x-generic");
    case ListView:
        return QStringLiteral("view-list-text");
    case DetailView:
        return QStringLiteral("view-list-details");
    case Refresh:
        return QStringLiteral("view-refresh");
    case Options:
        return QStringLiteral("preferences-system");
    case Search:
        return QStringLiteral("system-search");
    case Exit:
        return QStringLiteral("application-exit");
    case Folder:
        return QStringLiteral("folder");
    case FolderOpen:
        return QStringLiteral("folder-open");
    case Information:
        return QStringLiteral("dialog-information");
    case Application:
    case LinkOverlay:
        break;
    }
    // The program's own picture and the link mark are ours everywhere, so
    // the tray shows the same shield on every desktop.
    return QString();
}

QIcon AppIcons::builtIn(Id id) {
    // Drawn at each size rather than scaled, so the About box's large
    // picture is as sharp as the toolbar's.
    QIcon icon;
    // Each pixmap is filled transparent first, since a new QPixmap's contents are undefined. The
    // painter is ended before addPixmap, so each image is complete when the icon takes it. At 128
    // pixels the scale is 128 / 32 = 4.
    for (int size : {16, 32, 64, 128}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(size / double(kSize), size / double(kSize));
        Draw(p, id);
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QIcon AppIcons::icon(Id id) {
    const QString name = themeName(id);
    // The theme wins only when the id has a name and the current theme holds it.
    if (!name.isEmpty() && QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
    return builtIn(id);
}
