pragma Singleton
import QtQuick

// Picking a new avatar: the user chooses an image and crops it for the avatar purpose
// (ChatMediaComposer.pickAndCropImage). Each call answers `done` exactly once, with the finished
// picture as base64 or with null.
QtObject {
    id: picker

    function pickImageAsBase64(context, done) {
        ChatMediaComposer.pickAndCropImage(context, function(bytes) {
            if (!done) return
            done(bytes && bytes.byteLength > 0 ? picker.toBase64(bytes) : null)
        })
    }

    // Standard base64 with "=" fill of the picture's bytes.
    function toBase64(buffer) {
        const view = new Uint8Array(buffer)
        let binary = ""
        for (let i = 0; i < view.length; i += 0x8000)
            binary += String.fromCharCode.apply(null, view.subarray(i, i + 0x8000))
        return Qt.btoa(binary)
    }
}
