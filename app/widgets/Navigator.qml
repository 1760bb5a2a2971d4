import QtQuick
import QtQuick.Controls

// The stack of full pages. Escape and Alt+Left leave a pushed page, through its own back step
// when it has one (`back`, else `leave`); keys the page or an open sheet used never get here.
// Each page that comes to the top takes the keyboard focus, so that the keys reach it.
StackView {
    id: navigator
    onCurrentItemChanged: if (currentItem) currentItem.forceActiveFocus()
    // A closing dialog or sheet leaves the focus on the window itself, where no key reaches a
    // page: the page on top takes it back, so that Escape and Alt+Left still work there.
    property Connections _focusKeeper: Connections {
        target: navigator.Window.window
        function onActiveFocusItemChanged() {
            const window = navigator.Window.window
            if (!window || !window.active || !navigator.visible || !navigator.currentItem) return
            const holder = window.activeFocusItem
            if (holder !== null && !navigator.isAncestor(holder)) return
            navigator.currentItem.forceActiveFocus()
        }
    }
    function isAncestor(item) {
        for (let p = navigator.parent; p; p = p.parent) {
            if (p === item) return true
        }
        return false
    }
    function goBack() {
        if (depth <= 1 || busy) return false
        const page = currentItem
        // A page that refuses to go back now (a call being set up) keeps the key.
        if (page.vm && page.vm.backAllowed === false) return true
        if (typeof page.back === "function") page.back()
        else if (typeof page.leave === "function") page.leave()
        else pop()
        return true
    }
    Keys.onEscapePressed: (event) => { event.accepted = goBack() }
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Left && (event.modifiers & Qt.AltModifier)) event.accepted = goBack()
    }
}
