import QtQuick
import QtQuick.Layouts
import "Palette.js" as Palette

// One permission: its symbol, title and purpose, and either a green check or a Grant button.
Rectangle {
    id: row
    property string symbol
    property string title
    property string subtitle
    property bool granted: false
    signal grant()

    implicitHeight: content.implicitHeight + 32
    radius: 12
    antialiasing: true
    color: Palette.withOpacity(Palette.controlBackground, 0.1)

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 16

        Item {
            Layout.preferredWidth: 30
            Layout.preferredHeight: icon.height
            SymbolImage {
                id: icon
                anchors.centerIn: parent
                name: row.symbol
                pointSize: 18
                tint: row.granted ? Palette.color("green") : Palette.primaryColor()
            }
        }

        ColumnLayout {
            spacing: 3
            Text {
                text: row.title
                font.family: Palette.fontFamily
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: Palette.primaryColor()
            }
            Text {
                text: row.subtitle
                font.family: Palette.fontFamily
                font.pixelSize: 10
                color: Palette.secondaryColor()
            }
        }

        Item { Layout.fillWidth: true }

        SymbolImage {
            visible: row.granted
            name: "checkmark.circle.fill"
            pointSize: 15
            tint: Palette.color("green")
        }
        PushButton {
            objectName: "grantButton"
            visible: !row.granted
            label: "Grant"
            onClicked: row.grant()
        }
    }
}
