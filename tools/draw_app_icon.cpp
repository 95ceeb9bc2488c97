// Draws the application icon, a folded-paper wren singing on a deep-blue tile, and writes it as
// a 256x256 PNG to the path given. Run at build time, so the artwork lives in the repository as
// code. Shapes and gradients only: no fonts, no display, no image files.
#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRadialGradient>
#include <QTransform>
#include <cstdio>
#include <initializer_list>
#include <iterator>

namespace {

constexpr int SIZE = 256;

void facet(QPainter& painter, const QTransform& place, std::initializer_list<QPointF> points,
           const QColor& colour) {
    const QPolygonF polygon = place.map(QPolygonF(QList<QPointF>(points)));
    painter.setBrush(colour);
    // A hairline of the same colour closes the anti-aliasing seams between facets.
    painter.setPen(QPen(colour, 0.8));
    painter.drawPolygon(polygon);
}

void draw_tile(QPainter& painter) {
    const QRectF tile(12, 12, SIZE - 24, SIZE - 24);
    // A soft shadow: rings of falling opacity below the tile.
    painter.setPen(Qt::NoPen);
    for (int i = 6; i >= 1; --i) {
        painter.setBrush(QColor(10, 12, 40, 10));
        painter.drawRoundedRect(tile.adjusted(-i, -i + 4, i, i + 4), 52 + i, 52 + i);
    }
    QLinearGradient fill(tile.topLeft(), tile.bottomRight());
    fill.setColorAt(0.0, QColor(0x4a, 0x4f, 0xc4));
    fill.setColorAt(0.55, QColor(0x2c, 0x2f, 0x86));
    fill.setColorAt(1.0, QColor(0x17, 0x19, 0x4d));
    painter.setBrush(fill);
    painter.drawRoundedRect(tile, 52, 52);
    // Light from the upper left.
    QRadialGradient glow(QPointF(70, 50), 170);
    glow.setColorAt(0.0, QColor(255, 255, 255, 60));
    glow.setColorAt(1.0, QColor(255, 255, 255, 0));
    painter.setBrush(glow);
    painter.drawRoundedRect(tile, 52, 52);
}

void draw_wren(QPainter& painter, const QTransform& place) {
    // Key points of the bird, facing right, in a 256-unit drawing space.
    const QPointF tail_outer(46, 64), tail_inner(74, 56), back(102, 128), rump(90, 154);
    const QPointF crown(158, 94), face(186, 110), throat(184, 126), cheek(154, 130);
    const QPointF beak_top(214, 108), beak_bottom(212, 124);
    const QPointF chest(178, 160), belly(134, 194), vent(108, 176);
    const QPointF wing_root(114, 126), wing_front(168, 146), wing_tip(92, 166), wing_fold(136, 150);

    painter.setPen(Qt::NoPen);
    facet(painter, place, {tail_outer, tail_inner, back}, QColor(0xe8, 0x82, 0x44));
    facet(painter, place, {tail_outer, back, rump}, QColor(0xb4, 0x52, 0x28));
    facet(painter, place, {rump, chest, belly, vent}, QColor(0xc0, 0x5b, 0x2e));
    facet(painter, place, {back, crown, cheek}, QColor(0xdb, 0x6b, 0x36));
    facet(painter, place, {back, cheek, chest, rump}, QColor(0xe5, 0x78, 0x3d));
    facet(painter, place, {cheek, throat, chest}, QColor(0xff, 0xc0, 0x78));
    facet(painter, place, {crown, face, cheek}, QColor(0xf2, 0x8f, 0x4c));
    facet(painter, place, {face, throat, cheek}, QColor(0xfa, 0xa6, 0x5e));
    // An open beak: the bird is singing.
    facet(painter, place, {face, beak_top, QPointF(192, 116)}, QColor(0xff, 0xdc, 0x9e));
    facet(painter, place, {QPointF(192, 118), beak_bottom, throat}, QColor(0xf0, 0xbb, 0x78));
    // The wing, folded once.
    facet(painter, place, {wing_root, wing_front, wing_fold}, QColor(0xf7, 0xa8, 0x62));
    facet(painter, place, {wing_root, wing_fold, wing_tip}, QColor(0xc9, 0x62, 0x31));
    facet(painter, place, {wing_fold, wing_front, wing_tip}, QColor(0xa8, 0x49, 0x22));

    const QPointF eye = place.map(QPointF(164, 106));
    const qreal scale = place.m11();
    painter.setBrush(QColor(0x1b, 0x1d, 0x52));
    painter.drawEllipse(eye, 5.2 * scale, 5.2 * scale);
    painter.setBrush(QColor(255, 255, 255, 230));
    painter.drawEllipse(eye + QPointF(1.6, -1.6) * scale, 1.6 * scale, 1.6 * scale);
}

// The song: three arcs spreading from the beak, fading as they go.
void draw_sound(QPainter& painter, const QPointF& source, qreal scale) {
    painter.setBrush(Qt::NoBrush);
    const int alphas[] = {235, 170, 105};
    for (int i = 0; i < 3; ++i) {
        const qreal radius = (16 + 15 * i) * scale;
        QPen pen(QColor(255, 255, 255, alphas[i]), 7.5 * scale);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        const QRectF box(source.x() - radius, source.y() - radius, 2 * radius, 2 * radius);
        painter.drawArc(box, -38 * 16, 76 * 16);
    }
}

// A row of rounded level bars under the bird: the branch it perches on is a voice.
void draw_level_bars(QPainter& painter) {
    const int heights[] = {8, 14, 22, 12, 28, 18, 34, 20, 26, 12, 18, 8};
    const qreal width = 7, gap = 5.5;
    const qreal total = std::size(heights) * width + (std::size(heights) - 1) * gap;
    qreal x = (SIZE - total) / 2;
    const qreal middle = 194;
    painter.setPen(Qt::NoPen);
    QLinearGradient fill(QPointF(0, middle - 20), QPointF(0, middle + 20));
    fill.setColorAt(0.0, QColor(0x7f, 0xe3, 0xdc));
    fill.setColorAt(1.0, QColor(0x3b, 0xb3, 0xc3));
    painter.setBrush(fill);
    for (const int height : heights) {
        painter.drawRoundedRect(QRectF(x, middle - height / 2.0, width, height), width / 2,
                                width / 2);
        x += width + gap;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
        return 2;
    }
    QImage image(SIZE, SIZE, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        draw_tile(painter);
        draw_level_bars(painter);
        QTransform place;
        place.translate(6, 10);
        place.scale(0.84, 0.84);
        draw_wren(painter, place);
        draw_sound(painter, place.map(QPointF(212, 116)), 0.9);
    }
    if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
