// Dragging and resizing the frameless overlay with the mouse: it has no title bar or border
// for the window system to do it.
#include <QLabel>
#include <QMouseEvent>
#include <QResizeEvent>

#include "overlay/overlay_window.h"

namespace wrenfold {

std::string_view to_string(ResizeDirection direction) {
    switch (direction) {
        case ResizeDirection::TOP_LEFT:
            return "top-left";
        case ResizeDirection::TOP_RIGHT:
            return "top-right";
        case ResizeDirection::BOTTOM_LEFT:
            return "bottom-left";
        case ResizeDirection::BOTTOM_RIGHT:
            return "bottom-right";
        case ResizeDirection::LEFT:
            return "left";
        case ResizeDirection::RIGHT:
            return "right";
        case ResizeDirection::TOP:
            return "top";
        case ResizeDirection::BOTTOM:
            return "bottom";
    }
    return "";
}

// The bands are inclusive and RESIZE_MARGIN is 10, so on a 200-wide window both x = 10 and x = 190
// count as near an edge.
bool OverlayWindow::_is_near_edge(QPoint pos) const {
    const int m = OverlayConstants::RESIZE_MARGIN;
    return pos.x() <= m || pos.x() >= width() - m || pos.y() <= m || pos.y() >= height() - m;
}

std::optional<ResizeDirection> OverlayWindow::_get_resize_direction(QPoint pos) const {
    const int m = OverlayConstants::RESIZE_MARGIN;
    const bool left = pos.x() <= m;
    const bool right = pos.x() >= width() - m;
    const bool top = pos.y() <= m;
    const bool bottom = pos.y() >= height() - m;
    // Corners are checked before sides. On a 200×40 window, (195, 5) is in both the top and right
    // bands and gives TOP_RIGHT, while (100, 35) is only in the bottom band (y ≥ 30) and gives
    // BOTTOM.
    if (top && left) return ResizeDirection::TOP_LEFT;
    if (top && right) return ResizeDirection::TOP_RIGHT;
    if (bottom && left) return ResizeDirection::BOTTOM_LEFT;
    if (bottom && right) return ResizeDirection::BOTTOM_RIGHT;
    if (left) return ResizeDirection::LEFT;
    if (right) return ResizeDirection::RIGHT;
    if (top) return ResizeDirection::TOP;
    if (bottom) return ResizeDirection::BOTTOM;
    return std::nullopt;
}

void OverlayWindow::_set_resize_cursor(std::optional<ResizeDirection> direction) {
    if (!direction) {
        setCursor(Qt::ArrowCursor);
        return;
    }
    switch (*direction) {
        case ResizeDirection::LEFT:
        case ResizeDirection::RIGHT:
            setCursor(Qt::SizeHorCursor);
            break;
        case ResizeDirection::TOP:
        case ResizeDirection::BOTTOM:
            setCursor(Qt::SizeVerCursor);
            break;
        // FDiag is the top-left to bottom-right diagonal; BDiag is the other one.
        case ResizeDirection::TOP_LEFT:
        case ResizeDirection::BOTTOM_RIGHT:
            setCursor(Qt::SizeFDiagCursor);
            break;
        case ResizeDirection::TOP_RIGHT:
        case ResizeDirection::BOTTOM_LEFT:
            setCursor(Qt::SizeBDiagCursor);
            break;
    }
}

void OverlayWindow::mousePressEvent(QMouseEvent* event) {
    // Buttons other than the left one leave the drag and resize state untouched.
    if (event->button() != Qt::LeftButton) return;
    const QPoint pos = event->position().toPoint();
    if (_is_near_edge(pos)) {
        resizing_ = true;
        resize_direction_ = _get_resize_direction(pos);
    } else {
        // Stores the pointer's offset from the window's top-left in global coordinates, so the
        // window keeps its grip point while it moves.
        drag_position_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
    }
}

void OverlayWindow::mouseMoveEvent(QMouseEvent* event) {
    // Only a drag with the left button alone moves or resizes the window. With no button held, the
    // cursor shows the resize direction under it.
    if (event->buttons() == Qt::LeftButton) {
        if (resizing_ && resize_direction_) {
            _handle_resize(event);
        } else if (drag_position_) {
            // Example: a press at global (300, 250) with the window at (200, 200) stores (100,
            // 50). Moving to (400, 260) then puts the window at (300, 210).
            move(event->globalPosition().toPoint() - *drag_position_);
        }
        return;
    }
    const QPoint pos = event->position().toPoint();
    if (_is_near_edge(pos)) {
        _set_resize_cursor(_get_resize_direction(pos));
    } else {
        setCursor(Qt::ArrowCursor);
    }
}

void OverlayWindow::_handle_resize(QMouseEvent* event) {
    const QPoint g = event->globalPosition().toPoint();
    QRect r = geometry();
    if (!resize_direction_) return;
    const std::string_view v = to_string(*resize_direction_);
    // Only the edges whose names appear in the direction's text move to the pointer. For
    // "top-left", the top and left edges follow it while the right and bottom edges stay put.
    const bool moves_left = v.find("left") != std::string_view::npos;
    const bool moves_top = v.find("top") != std::string_view::npos;
    if (v.find("right") != std::string_view::npos) r.setRight(g.x());
    if (moves_left) r.setLeft(g.x());
    if (v.find("bottom") != std::string_view::npos) r.setBottom(g.y());
    if (moves_top) r.setTop(g.y());
    // The minimum size is restored by pushing back the edge that was dragged, so the opposite edge
    // does not jump. Example: for a window spanning x 200..399, dragging the left edge to 350
    // gives width 50, which is below MIN_WIDTH 100. Left then becomes 399 - 100 + 1 = 300; the +1
    // and -1 come from QRect's right() = left + width - 1.
    if (r.width() < minimumWidth()) {
        if (moves_left)
            r.setLeft(r.right() - minimumWidth() + 1);
        else
            r.setRight(r.left() + minimumWidth() - 1);
    }
    if (r.height() < minimumHeight()) {
        if (moves_top)
            r.setTop(r.bottom() - minimumHeight() + 1);
        else
            r.setBottom(r.top() + minimumHeight() - 1);
    }
    setGeometry(r);
}

void OverlayWindow::mouseReleaseEvent(QMouseEvent*) {
    // Releasing any button ends both a drag and a resize.
    drag_position_.reset();
    resizing_ = false;
    resize_direction_.reset();
    setCursor(Qt::ArrowCursor);
}

void OverlayWindow::resizeEvent(QResizeEvent* event) {
    // The label fills the whole window, so its background and rounded border follow every resize.
    // label_ stays null until _setup_label runs, and that comes after _setup_window has set the
    // geometry.
    if (label_) label_->resize(size());
    QWidget::resizeEvent(event);
}

}  // namespace wrenfold
