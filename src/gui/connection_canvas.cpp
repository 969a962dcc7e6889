/*
 * Draws the three connection nodes and makes them clickable. show_flow stores the states and
 * status texts and schedules a repaint only when they change. paintEvent draws the connectors,
 * each node's circle, glyph, label and status text, and records everything drawn for a node in
 * node_areas_. node_at tests a point against those recorded areas, so the cursor and left clicks
 * find nothing until the first paint; a click passes the node index, 0 to 2, to the activate
 * callback.
 */
#include "gui/connection_canvas.hpp"

#include "gui/qt_style.hpp"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPolygonF>

namespace zelvo::gui {

namespace {

// The QImage is built over the RgbaImage's buffer without owning it, at 4 bytes per pixel per row;
// copy() gives it its own pixels so it outlives that buffer.
QImage to_qimage(const RgbaImage& image) {
    return QImage(reinterpret_cast<const uchar*>(image.pixels.data()), image.width, image.height, image.width * 4,
                  QImage::Format_RGBA8888)
        .copy();
}

// Draws `text` wrapped at `wrap` pixels and centred on (x, y); returns where it went.
QRectF draw_centred_text(QPainter& painter, const QString& text, const QFont& font, QColor colour, double x, double y,
                         int wrap) {
    // The text is measured in a box wrap pixels wide and 1000 tall, so only the width is limited;
    // the measured size is then re-centred on (x, y).
    const QRectF bounds = QFontMetricsF(font).boundingRect(QRectF(0, 0, wrap, 1000), Qt::TextWordWrap | Qt::AlignHCenter, text);
    const QRectF area(x - bounds.width() / 2, y - bounds.height() / 2, bounds.width(), bounds.height());
    painter.setFont(font);
    painter.setPen(colour);
    painter.drawText(area, Qt::AlignCenter | Qt::TextWordWrap, text);
    return area;
}

// Offsets are relative to the centre: at (100, 50) the offset (-13, -16) becomes the point (87,
// 34).
QPolygonF polygon(double x, double y, std::initializer_list<QPointF> offsets) {
    QPolygonF points;
    for (const QPointF& offset : offsets) points << QPointF(x + offset.x(), y + offset.y());
    return points;
}

}  // namespace

ConnectionCanvas::ConnectionCanvas(std::optional<NodeIcons> icons, std::function<void(int)> activate, QWidget* parent)
    : QWidget(parent), activate_(std::move(activate)) {
    setFixedHeight(HEIGHT);
    setMouseTracking(true);
    setAutoFillBackground(false);
    // Index 0 is the connected icon and 1 the disconnected one, matching the lookup in paintEvent.
    if (icons) icons_ = std::array<QImage, 2>{to_qimage(icons->connected), to_qimage(icons->disconnected)};
}

void ConnectionCanvas::show_flow(const ConnectionFlow& flow, const std::array<QString, 3>& status_texts) {
    // Repeated identical calls cause no repaint.
    if (flow == flow_ && status_texts == status_texts_) return;
    flow_ = flow;
    status_texts_ = status_texts;
    update();
}

void ConnectionCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), color(colors::panel));
    // The node centres come from the current width, so nodes and hit areas follow a resize on the
    // next paint.
    const FlowGeometry geometry = flow_geometry(width());
    constexpr double y = FlowGeometry::CENTRE_Y;

    painter.setPen(QPen(color(colors::track), 3));
    // Two connectors join neighbouring nodes, 0 to 1 and 1 to 2, shortened at both ends by
    // CONNECTOR_INSET.
    for (int i = 0; i < 2; ++i) {
        painter.drawLine(QPointF(geometry.centres[i] + FlowGeometry::CONNECTOR_INSET, y),
                         QPointF(geometry.centres[i + 1] - FlowGeometry::CONNECTOR_INSET, y));
    }

    for (int i = 0; i < 3; ++i) {
        const double x = geometry.centres[i];
        const bool connected = flow_.states[i] == NODE_CONNECTED;
        const NodeColors colours = node_colors(flow_.states[i]);
        const QColor icon = color(colours.icon);
        QPainterPath area;
        // Winding fill makes the circle and the text rectangles a union; with odd-even fill,
        // overlapping parts would become holes in the hit area.
        area.setFillRule(Qt::WindingFill);

        painter.setPen(QPen(color(colours.outline), 3));
        painter.setBrush(color(colours.fill));
        painter.drawEllipse(QPointF(x, y), FlowGeometry::RADIUS, FlowGeometry::RADIUS);
        // The hit circle is larger than the drawn one by half the 3-pixel pen, so clicks on the
        // outline count.
        area.addEllipse(QPointF(x, y), FlowGeometry::RADIUS + 1.5, FlowGeometry::RADIUS + 1.5);

        // Node 0 shows the logo image when icons were loaded and a bold "Z" otherwise; node 1
        // draws two overlapping rings joined by a bar; node 2 draws a quadrilateral with a smaller
        // one inside in the fill colour.
        if (i == 0 && icons_) {
            const QImage& image = (*icons_)[connected ? 0 : 1];
            painter.drawImage(QPointF(x - image.width() / 2.0, y - image.height() / 2.0), image);
        } else if (i == 0) {
            draw_centred_text(painter, QStringLiteral("Z"), ui_font(14, true), icon, x, y, 2 * FlowGeometry::RADIUS);
        } else if (i == 1) {
            painter.setPen(QPen(icon, 3));
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(QRectF(QPointF(x - 13, y - 7), QPointF(x + 1, y + 7)));
            painter.drawEllipse(QRectF(QPointF(x - 1, y - 7), QPointF(x + 13, y + 7)));
            painter.drawLine(QPointF(x - 4, y), QPointF(x + 4, y));
        } else {
            painter.setPen(Qt::NoPen);
            painter.setBrush(icon);
            painter.drawPolygon(polygon(x, y, {{-13, -16}, {16, -11}, {11, 16}, {-16, 11}}));
            painter.setBrush(color(colours.fill));
            painter.drawPolygon(polygon(x, y, {{-4, -5}, {6, -3}, {4, 7}, {-6, 5}}));
        }

        // The label and status text rectangles join the hit area, so clicking a node's text also
        // activates it.
        area.addRect(draw_centred_text(painter, qtext(CONNECTION_STAGE_LABELS[i]), ui_font(10, true),
                                       color(colours.label), x, FlowGeometry::LABEL_Y, geometry.wrap));
        area.addRect(draw_centred_text(painter, status_texts_[i], ui_font(8), color(colours.status), x,
                                       FlowGeometry::STATUS_Y, geometry.wrap));
        // Rebuilt on every paint; node_at reads only this last result.
        node_areas_[i] = area;
    }
}

// Nodes are tested in index order and the first match wins.
std::optional<int> ConnectionCanvas::node_at(QPointF point) const {
    for (int i = 0; i < 3; ++i) {
        if (node_areas_[i].contains(point)) return i;
    }
    return std::nullopt;
}

void ConnectionCanvas::mouseMoveEvent(QMouseEvent* event) {
    // Mouse tracking, set in the constructor, makes this run without a button held.
    setCursor(node_at(event->position()) ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void ConnectionCanvas::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // Only the left button activates a node.
    if (const auto node = node_at(event->position())) activate_(*node);
}

}  // namespace zelvo::gui
