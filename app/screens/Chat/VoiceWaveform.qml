import QtQuick
import Brindamel.Screens.Chat

// The bars of a voice note: 2.5 px bars on a 4.5 px pitch, played bars in the active colour;
// a tap or a horizontal drag seeks.
Item {
    id: wave
    property var bars: []
    property real progress: -1          // 0…1, or -1 for none
    property color activeColor: "#3D8BFF"
    property color inactiveColor: Qt.rgba(1, 1, 1, 0.38)
    property bool seekEnabled: true
    signal seek(real fraction)
    implicitHeight: 26
    implicitWidth: 200

    readonly property int count: Math.max(Math.floor((width + 2) / 4.5), 8)
    readonly property var shown: WaveformBars.resample(bars, count)

    Canvas {
        id: canvas
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const n = wave.shown.length
            if (n === 0) return
            const step = n > 1 ? (width - 2.5) / (n - 1) : 0
            const played = wave.progress >= 0 ? wave.progress * width : -1
            for (let i = 0; i < n; ++i) {
                const v = Math.max(0, Math.min(1, wave.shown[i]))
                const h = v * (height - 4) + 4
                const left = i * step
                ctx.fillStyle = (left + 1.25 <= played) ? wave.activeColor : wave.inactiveColor
                ctx.beginPath()
                ctx.roundedRect(left, (height - h) / 2, 2.5, h, 1.25, 1.25)
                ctx.fill()
            }
        }
    }
    onShownChanged: canvas.requestPaint()
    onProgressChanged: canvas.requestPaint()
    onWidthChanged: canvas.requestPaint()

    MouseArea {
        anchors.fill: parent
        enabled: wave.seekEnabled
        onPressed: (mouse) => wave.seek(Math.max(0, Math.min(1, mouse.x / width)))
        onPositionChanged: (mouse) => { if (pressed) wave.seek(Math.max(0, Math.min(1, mouse.x / width))) }
    }
}
