import QtQuick

// Scrolls `flickable` so that the item inside it that takes the keyboard focus is in view, with
// a margin: a page longer than the window keeps its focused row on screen while Tab walks it.
// Placed anywhere in the same window (it draws nothing).
Item {
    id: follower
    property Flickable flickable
    property real margin: 16
    visible: false
    width: 0
    height: 0

    function reveal(item) {
        const view = follower.flickable
        if (!view || !item || !view.contentItem) return
        let inside = false
        for (let p = item.parent; p; p = p.parent) {
            if (p === view.contentItem) { inside = true; break }
        }
        if (!inside) return
        const box = item.mapToItem(view.contentItem, 0, 0, item.width, item.height)
        const top = box.y - follower.margin
        const bottom = box.y + box.height + follower.margin
        let y = view.contentY
        // A box taller than the view shows its top.
        if (bottom > y + view.height) y = bottom - view.height
        if (top < y) y = top
        const lowest = Math.max(0, view.contentHeight - view.height)
        view.contentY = Math.max(0, Math.min(lowest, y))
    }

    Connections {
        target: follower.Window.window
        function onActiveFocusItemChanged() {
            const window = follower.Window.window
            if (window) follower.reveal(window.activeFocusItem)
        }
    }
}
