import QtQuick
import Brindamel.Theme

// The call views' icons by role, drawn from the program's icon set.
Item {
    id: icon
    // phone, hangup, camera, cameraOff, mic, micOff, micOutline, antenna, speaker, screen,
    // stopScreen, dots, headset, equaliser, lock, minimise, addPerson, bell, quality, monitor,
    // window, text, film, bolt, cloud, sync
    property string role
    // In points, as the call views' texts are sized.
    property real size: 24
    property color color: "white"
    implicitWidth: size * 4 / 3
    implicitHeight: size * 4 / 3
    Icon {
        anchors.centerIn: parent
        size: icon.size * 4 / 3
        color: icon.color
        name: ({
            "phone": "call", "hangup": "call_end", "camera": "videocam", "cameraOff": "videocam_off",
            "mic": "mic", "micOff": "mic_off", "micOutline": "mic_none",
            "antenna": "cell_tower", "speaker": "volume_up",
            "screen": "screen_share", "stopScreen": "stop_screen_share", "dots": "more_horiz",
            "headset": "headset_mic", "equaliser": "equalizer", "lock": "lock",
            "minimise": "expand_more", "addPerson": "person_add",
            "bell": "notifications", "quality": "tune", "monitor": "desktop_windows", "window": "web_asset",
            "text": "text_fields", "film": "movie", "bolt": "bolt", "cloud": "cloud", "sync": "sync"
        })[icon.role] || ""
    }
}
