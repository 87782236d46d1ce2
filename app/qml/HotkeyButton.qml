import QtQuick
import "Palette.js" as Palette

// The shortcut button: the shortcut in bold monospace on a small rounded fill, or, while a new
// shortcut is awaited, white on the accent colour.
Item {
    id: button
    property string label
    property bool isRecording: false
    signal clicked()

    readonly property bool isHovering: hover.hovered
    implicitWidth: text.implicitWidth + 16
    implicitHeight: text.implicitHeight + 8

    Rectangle {
        anchors.fill: parent
        radius: 6
        color: button.isRecording ? Palette.accent
                                  : Palette.withOpacity(Palette.primary, button.isHovering ? 0.15 : 0.1)
        Behavior on color { ColorAnimation { duration: 150; easing.type: Easing.OutCubic } }
    }

    Text {
        id: text
        anchors.centerIn: parent
        text: button.label
        font.family: Palette.monospaceFamily
        font.pixelSize: 11
        font.bold: true
        color: button.isRecording ? "#ffffff" : Palette.primaryColor()
    }

    scale: tap.pressed ? 0.96 : 1.0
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
