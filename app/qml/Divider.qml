import QtQuick

Rectangle {
    height: 1
    color: "#1a000000"
}
