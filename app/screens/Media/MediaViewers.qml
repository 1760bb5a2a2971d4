pragma Singleton
import QtQuick

// Opens the full-screen media views over the window's overlay. The components belong to this
// singleton, so a view outlives the bubble or page that opened it.
QtObject {
    readonly property Component carouselComponent:
        Qt.createComponent("qrc:/qt/qml/Brindamel/Screens/Media/MediaViewerCarousel.qml")
    readonly property Component viewerComponent:
        Qt.createComponent("qrc:/qt/qml/Brindamel/Screens/Media/MediaViewer.qml")
    readonly property Component textComponent:
        Qt.createComponent("qrc:/qt/qml/Brindamel/Screens/Media/MediaViewerTextDialog.qml")

    function _make(component, overlay, properties) {
        if (component.status !== Component.Ready) {
            console.warn(component.errorString())
            return null
        }
        return component.createObject(overlay, properties)
    }

    // One photo or video held as bytes; nothing without bytes.
    function showViewer(overlay, bytes, name, allowSave, isVideo) {
        if (!overlay || !bytes || bytes.byteLength === 0) return null
        const viewer = _make(viewerComponent, overlay,
                             { bytes: bytes, name: name || "", allowSave: allowSave, isVideo: isVideo })
        if (viewer) viewer.open()
        return viewer
    }

    // The conversation's carousel at `messageId`; with no item to page through, the single
    // viewer on the message's own bytes.
    function showCarousel(overlay, source, conversationKey, messageId, ownBytes, name, isVideo) {
        if (!overlay) return null
        const carousel = _make(carouselComponent, overlay, { source: source, conversationKey: conversationKey })
        if (!carousel) return null
        if (!carousel.model.openAt(messageId)) {
            carousel.destroy()
            return showViewer(overlay, ownBytes, name, true, isVideo)
        }
        carousel.open()
        return carousel
    }

    function showText(overlay, text) {
        const dialog = _make(textComponent, overlay, { messageText: text })
        if (dialog) dialog.open()
        return dialog
    }
}
