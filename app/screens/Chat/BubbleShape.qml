import QtQuick
import QtQuick.Shapes

// A rectangle whose four corners have their own radii (a message bubble's run corners).
Shape {
    id: shape
    property color color: "#232323"
    property color borderColor: "transparent"
    property real borderWidth: 0
    property real topLeft: 16
    property real topRight: 16
    property real bottomLeft: 16
    property real bottomRight: 16
    antialiasing: true
    layer.enabled: true
    layer.samples: 4

    ShapePath {
        fillColor: shape.color
        strokeColor: shape.borderWidth > 0 ? shape.borderColor : "transparent"
        strokeWidth: shape.borderWidth > 0 ? shape.borderWidth : -1
        startX: shape.topLeft; startY: 0
        PathLine { x: shape.width - shape.topRight; y: 0 }
        PathArc { x: shape.width; y: shape.topRight; radiusX: shape.topRight; radiusY: shape.topRight }
        PathLine { x: shape.width; y: shape.height - shape.bottomRight }
        PathArc { x: shape.width - shape.bottomRight; y: shape.height; radiusX: shape.bottomRight; radiusY: shape.bottomRight }
        PathLine { x: shape.bottomLeft; y: shape.height }
        PathArc { x: 0; y: shape.height - shape.bottomLeft; radiusX: shape.bottomLeft; radiusY: shape.bottomLeft }
        PathLine { x: 0; y: shape.topLeft }
        PathArc { x: shape.topLeft; y: 0; radiusX: shape.topLeft; radiusY: shape.topLeft }
    }
}
