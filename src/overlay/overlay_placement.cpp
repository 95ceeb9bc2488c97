/*
 * Converts the pointer position that the platform reports in physical pixels into Qt's logical
 * coordinates, and picks a clamped top-left corner for the overlay. A screen is matched by its
 * native rectangle: the logical origin with the size scaled by the device pixel ratio. The same
 * lookup drives both the conversion and the choice of area to clamp into. current_screen_areas
 * takes a snapshot of QGuiApplication's screens as plain values for the two functions.
 */
#include "overlay/overlay_placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <cmath>

namespace wrenfold {

namespace {

QRect native_rect(const ScreenArea& screen) {
    const qreal dpr = screen.device_pixel_ratio;
    // Example: a screen at (1920, 0) sized 1280×720 with ratio 1.5 covers native x 1920..3839.
    return QRect(screen.geometry.topLeft(), QSize(qRound(screen.geometry.width() * dpr),
                                                  qRound(screen.geometry.height() * dpr)));
}

const ScreenArea* screen_of(QPoint physical, const std::vector<ScreenArea>& screens) {
    for (const auto& screen : screens) {
        // When native rectangles overlap, the first match wins; null means the point is on no
        // screen.
        if (native_rect(screen).contains(physical)) return &screen;
    }
    return nullptr;
}

}  // namespace

QPoint physical_to_logical(QPoint physical, const std::vector<ScreenArea>& screens) {
    const ScreenArea* screen = screen_of(physical, screens);
    if (!screen) return physical;
    const QPoint origin = screen->geometry.topLeft();
    const qreal dpr = screen->device_pixel_ratio;
    // Example: on the screen above, physical (2220, 300) gives x = 1920 + floor(300 / 1.5) = 2120
    // and y = floor(300 / 1.5) = 200.
    return origin + QPoint(static_cast<int>(std::floor((physical.x() - origin.x()) / dpr)),
                           static_cast<int>(std::floor((physical.y() - origin.y()) / dpr)));
}

QPoint place_above_pointer(QPoint physical_pointer, int offset_y, QSize size,
                           const std::vector<ScreenArea>& screens) {
    const QPoint pointer = physical_to_logical(physical_pointer, screens);
    QPoint corner(pointer.x(), pointer.y() - offset_y);
    const ScreenArea* screen = screen_of(physical_pointer, screens);
    if (!screen) return corner;
    // An invalid available rectangle falls back to the whole screen.
    const QRect area = screen->available.isValid() ? screen->available : screen->geometry;
    // Right and bottom first, so a window larger than the area keeps its top-left visible.
    corner.setX(std::max(area.left(), std::min(corner.x(), area.right() - size.width() + 1)));
    corner.setY(std::max(area.top(), std::min(corner.y(), area.bottom() - size.height() + 1)));
    return corner;
}

std::vector<ScreenArea> current_screen_areas() {
    std::vector<ScreenArea> areas;
    for (QScreen* screen : QGuiApplication::screens()) {
        areas.push_back(
            {screen->geometry(), screen->availableGeometry(), screen->devicePixelRatio()});
    }
    return areas;
}

}  // namespace wrenfold
