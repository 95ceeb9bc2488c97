// Where the overlay goes when a press starts a recording: above the pointer, inside the
// available area of the pointer's screen. The platform reports the pointer in physical pixels;
// Qt places windows in logical ones.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <vector>

namespace wrenfold {

struct ScreenArea {
    QRect geometry;   // logical
    QRect available;  // logical, without task bars and panels
    qreal device_pixel_ratio = 1.0;
};

// Qt keeps a screen's top-left corner in logical coordinates equal to its native one and
// scales only the size, so a physical point maps into the screen whose native rectangle holds
// it. A point on no screen stays as it is.
QPoint physical_to_logical(QPoint physical, const std::vector<ScreenArea>& screens);

// The top-left corner for a window of `size` whose top is `offset_y` above the pointer,
// moved as little as needed to lie inside the available area of the pointer's screen.
QPoint place_above_pointer(QPoint physical_pointer, int offset_y, QSize size,
                           const std::vector<ScreenArea>& screens);

std::vector<ScreenArea> current_screen_areas();

}  // namespace wrenfold
