import QtQuick

// A symbol drawn in one colour at a point size, the way a symbol sits in a line of text.
Item {
    id: symbol
    property string name
    property string tint: "#d9000000"
    property real pointSize: 13

    readonly property int side: Math.round(pointSize * 1.25)
    implicitWidth: side
    implicitHeight: side

    Image {
        anchors.fill: parent
        // Rendered at twice the size for sharpness; layouts go by the point size.
        sourceSize.width: symbol.side * 2
        sourceSize.height: symbol.side * 2
        fillMode: Image.PreserveAspectFit
        smooth: true
        source: symbol.name.length > 0
                ? "image://symbol/" + symbol.name + "?" + symbol.tint.replace("#", "") : ""
    }
}
