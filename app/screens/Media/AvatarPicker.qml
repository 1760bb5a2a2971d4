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
            done(bytes && bytes.byteLength > 0 ? ChatMediaComposer.toBase64(bytes) : null)
        })
    }
}
