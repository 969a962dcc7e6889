// The status panel's drawing of the three connection nodes; each node is clickable.
#pragma once

#include "gui/node_icons.hpp"
#include "gui/status_panels.hpp"

#include <QImage>
#include <QPainterPath>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

namespace zelvo::gui {

class ConnectionCanvas : public QWidget {
public:
    static constexpr int HEIGHT = 118;

    ConnectionCanvas(std::optional<NodeIcons> icons, std::function<void(int node)> activate, QWidget* parent = nullptr);

    // Redraws when the states, keys or the translated status texts differ from those drawn.
    void show_flow(const ConnectionFlow& flow, const std::array<QString, 3>& status_texts);
    const ConnectionFlow& flow() const { return flow_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    std::optional<int> node_at(QPointF point) const;

    std::function<void(int)> activate_;
    std::optional<std::array<QImage, 2>> icons_;  // connected, disconnected
    ConnectionFlow flow_;
    std::array<QString, 3> status_texts_;
    std::array<QPainterPath, 3> node_areas_;  // everything drawn for a node, as of the last paint
};

}  // namespace zelvo::gui
