import QtQuick
import "Palette.js" as Palette

// A standard push button: a short label on a white rounded face with a thin border.
Item {
    id: button
    property string label
    signal clicked()

    implicitWidth: text.implicitWidth + 20
    implicitHeight: text.implicitHeight + 8

    Rectangle {
        anchors.fill: parent
        radius: 5
        color: tap.pressed ? "#e4e4e4" : "#ffffff"
        border.width: 1
        border.color: "#33000000"
    }
    Text {
        id: text
        anchors.centerIn: parent
        text: button.label
        font.family: Palette.fontFamily
        font.pixelSize: 13
        color: Palette.primaryColor()
    }
    TapHandler {
        id: tap
        onTapped: button.clicked()
    }
}
