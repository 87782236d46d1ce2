import QtQuick
import "Palette.js" as Palette

// The panel's Permissions and Quit buttons: a symbol and a label filling the width available,
// on a faint rounded fill that darkens while hovered and shrinks a little while pressed.
Item {
    id: button
    property string label
    property string symbol
    signal clicked()

    readonly property bool isHovering: hover.hovered
    implicitHeight: content.implicitHeight + 16
    implicitWidth: content.implicitWidth + 16

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: Palette.withOpacity(Palette.primary, button.isHovering ? 0.1 : 0.05)
        Behavior on color { ColorAnimation { duration: 200; easing.type: Easing.OutCubic } }
    }

    Row {
        id: content
        anchors.centerIn: parent
        spacing: 5
        SymbolImage {
            anchors.verticalCenter: parent.verticalCenter
            name: button.symbol
            pointSize: 11
            tint: Palette.primaryColor()
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: button.label
            font.family: Palette.fontFamily
            font.pixelSize: 11
            font.weight: Font.Medium
            color: Palette.primaryColor()
        }
    }

    scale: tap.pressed ? 0.98 : 1.0
    Behavior on scale { NumberAnimation { duration: 150; easing.type: Easing.OutCubic } }

    HoverHandler {
        id: hover
        cursorShape: Qt.PointingHandCursor
    }
    TapHandler {
        id: tap
        onTapped: button.clicked()
    }
}
