import QtQuick
import QtQuick.Layouts
import "Palette.js" as Palette

// The first-run window: asks for the microphone and accessibility permissions, shows each
// one's state (refreshed every second by the view-model) and lets the user finish.
Rectangle {
    id: window
    required property QtObject model

    width: 400
    height: 550
    color: Palette.hudBackground

    ColumnLayout {
        anchors.fill: parent
        spacing: 30

        // Welcome header
        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 30
            spacing: 15

            Image {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 100
                Layout.preferredHeight: 100
                source: "qrc:/icons/Logo.svg"
                sourceSize.width: 200
                sourceSize.height: 200
                fillMode: Image.PreserveAspectFit
                smooth: true
            }
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: "Welcome to Quorvel"
                font.family: Palette.fontFamily
                font.pixelSize: 24
                font.bold: true
                color: Palette.primaryColor()
            }
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: "Let's get you set up in seconds."
                font.family: Palette.fontFamily
                font.pixelSize: 14
                color: Palette.secondaryColor()
            }
        }

        // Permission rows
        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            spacing: 20

            PermissionRow {
                objectName: "microphoneRow"
                Layout.fillWidth: true
                symbol: "mic.fill"
                title: "Microphone Access"
                subtitle: "To hear and transcribe your voice."
                granted: window.model.micAuthorized
                onGrant: window.model.requestMic()
            }
            PermissionRow {
                objectName: "accessibilityRow"
                Layout.fillWidth: true
                symbol: "keyboard.fill"
                title: "Accessibility Access"
                subtitle: "To paste text instantly into your apps."
                granted: window.model.accessibilityAuthorized
                onGrant: window.model.openAccessibilitySettings()
            }
        }

        Item { Layout.fillHeight: true }

        // Finish button
        Rectangle {
            id: finish
            objectName: "finishButton"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 30
            implicitHeight: finishLabel.implicitHeight + 32
            radius: 12
            color: window.model.allReady ? Palette.color("blue")
                                         : Palette.withOpacity(Palette.color("gray"), 0.3)

            Text {
                id: finishLabel
                anchors.centerIn: parent
                text: window.model.finishLabel
                font.family: Palette.fontFamily
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: "#ffffff"
            }
            TapHandler {
                enabled: window.model.allReady
                onTapped: window.model.completeSetup()
            }
        }
    }
}
