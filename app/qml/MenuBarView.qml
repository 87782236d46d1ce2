import QtQuick
import QtQuick.Layouts
import "Palette.js" as Palette

// The menu-bar panel: name and state, the latest transcript, the shortcut and two buttons.
// Everything it shows and does comes from its view-model.
Rectangle {
    id: panel
    required property QtObject model

    readonly property string statusColor: Palette.color(model.statusColor)

    width: 280
    height: column.implicitHeight
    color: Palette.panelBackground

    Column {
        id: column
        width: parent.width
        spacing: 0

        // Header
        Rectangle {
            width: parent.width
            height: header.implicitHeight + 28
            color: Palette.windowBackground

            RowLayout {
                id: header
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                anchors.topMargin: 14
                anchors.bottomMargin: 14

                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Text {
                        text: "Quorvel"
                        font.family: Palette.fontFamily
                        font.pixelSize: 14
                        font.bold: true
                        color: Palette.primaryColor()
                    }
                    Text {
                        objectName: "statusText"
                        Layout.fillWidth: true
                        text: panel.model.statusText
                        wrapMode: Text.Wrap
                        font.family: Palette.fontFamily
                        font.pixelSize: 11
                        font.weight: Font.Medium
                        color: panel.statusColor
                    }
                }

                // Status badge
                Item {
                    Layout.preferredWidth: 32
                    Layout.preferredHeight: 32
                    Layout.alignment: Qt.AlignVCenter

                    Rectangle {
                        anchors.fill: parent
                        radius: width / 2
                        color: Palette.withOpacity(panel.statusColor, 0.2)
                    }

                    Rectangle {
                        id: ring
                        objectName: "recordingRing"
                        anchors.fill: parent
                        radius: width / 2
                        visible: panel.model.isRecording
                        color: "transparent"
                        border.width: 2
                        border.color: Palette.withOpacity(panel.statusColor, 0.5)

                        // Grows to 1.2 times its size while fading out, again and again, for as
                        // long as the recording lasts; every recording starts it afresh.
                        ParallelAnimation {
                            running: ring.visible
                            loops: Animation.Infinite
                            onStopped: { ring.scale = 1.0; ring.opacity = 1.0 }
                            NumberAnimation {
                                target: ring; property: "scale"; from: 1.0; to: 1.2; duration: 1200
                                easing.type: Easing.BezierSpline; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
                            }
                            NumberAnimation {
                                target: ring; property: "opacity"; from: 1.0; to: 0.0; duration: 1200
                                easing.type: Easing.BezierSpline; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
                            }
                        }
                    }

                    SymbolImage {
                        anchors.centerIn: parent
                        name: panel.model.statusIcon
                        pointSize: 14
                        tint: panel.statusColor
                    }
                }
            }
        }

        Divider { width: parent.width }

        // Latest transcript
        Rectangle {
            id: transcript
            objectName: "transcriptSection"
            width: parent.width
            visible: panel.model.showsTranscript
            height: visible ? transcriptColumn.implicitHeight + 32 : 0
            color: Palette.withOpacity(Palette.primary, 0.03)

            Column {
                id: transcriptColumn
                x: 16
                y: 16
                width: parent.width - 32
                spacing: 8

                Text {
                    text: "LATEST TRANSCRIPT"
                    font.family: Palette.fontFamily
                    font.pixelSize: 9
                    font.bold: true
                    color: Palette.secondaryColor()
                }

                Flickable {
                    id: scroller
                    width: parent.width
                    height: 80
                    clip: true
                    contentWidth: width
                    contentHeight: transcriptText.implicitHeight
                    boundsBehavior: Flickable.StopAtBounds

                    FontMetrics { id: metrics; font: transcriptText.font }

                    Text {
                        id: transcriptText
                        objectName: "transcriptText"
                        width: scroller.width - 8
                        text: panel.model.transcriptText
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignLeft
                        font.family: Palette.fontFamily
                        font.pixelSize: 13
                        font.italic: panel.model.isProcessing
                        lineHeightMode: Text.FixedHeight
                        lineHeight: metrics.height + 4
                        color: panel.model.isProcessing ? Palette.secondaryColor() : Palette.primaryColor()
                    }

                    // Scroll indicator, shown whenever the text is taller than the view.
                    Rectangle {
                        parent: scroller
                        visible: scroller.contentHeight > scroller.height
                        x: scroller.width - 4
                        width: 3
                        radius: 1.5
                        y: scroller.visibleArea.yPosition * scroller.height
                        height: scroller.visibleArea.heightRatio * scroller.height
                        color: "#59000000"
                    }
                }
            }
        }

        Divider { width: parent.width; visible: panel.model.showsTranscript }

        // Controls
        Item {
            width: parent.width
            height: controls.implicitHeight + 32

            ColumnLayout {
                id: controls
                x: 16
                y: 16
                width: parent.width - 32
                spacing: 12

                RowLayout {
                    Layout.fillWidth: true
                    SymbolImage {
                        name: "keyboard"
                        pointSize: 13
                        tint: Palette.secondaryColor()
                    }
                    Text {
                        text: "Shortcut"
                        font.family: Palette.fontFamily
                        font.pixelSize: 12
                        color: Palette.primaryColor()
                    }
                    Item { Layout.fillWidth: true }
                    HotkeyButton {
                        objectName: "shortcutButton"
                        label: panel.model.shortcutLabel
                        isRecording: panel.model.isRecordingHotkey
                        onClicked: panel.model.toggleHotkeyRecording()
                    }
                }

                // Only while the shortcut cannot work in other applications, and why.
                RowLayout {
                    objectName: "shortcutProblemRow"
                    Layout.fillWidth: true
                    visible: panel.model.shortcutProblem !== ""
                    spacing: 6
                    SymbolImage {
                        Layout.alignment: Qt.AlignTop
                        name: "exclamationmark.triangle"
                        pointSize: 11
                        tint: Palette.color("orange")
                    }
                    Text {
                        objectName: "shortcutProblemText"
                        Layout.fillWidth: true
                        text: panel.model.shortcutProblem
                        wrapMode: Text.WordWrap
                        font.family: Palette.fontFamily
                        font.pixelSize: 11
                        color: Palette.color("orange")
                    }
                }

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    ControlButton {
                        objectName: "permissionsButton"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        label: "Permissions"
                        symbol: "lock.shield"
                        onClicked: panel.model.openPermissions()
                    }
                    ControlButton {
                        objectName: "quitButton"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        label: "Quit"
                        symbol: "power"
                        onClicked: panel.model.quit()
                    }
                }
            }
        }
    }
}
