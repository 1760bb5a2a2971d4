pragma Singleton
import QtQuick

// Where the shared-content card and page hand a tapped photo or video over: the conversation's
// media carousel, which comes with the message media views.
QtObject {
    // False when nothing could be opened, also while the module carries no carousel.
    function openMedia(overlay, source, conversationKey, messageId) {
        if (!overlay || typeof MediaViewers === "undefined") return false
        return MediaViewers.showCarousel(overlay, source, conversationKey, messageId, null, "", false) !== null
    }
}
