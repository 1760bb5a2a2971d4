import QtQuick

// A popup made the first time it is asked for, then kept: a page with dialogs that most visits
// never open does not pay for them when it is made. `popup()` hands it out, made under `host`.
QtObject {
    id: holder
    required property Component component
    required property Item host
    property QtObject made: null

    function popup() {
        if (!made) made = component.createObject(host)
        return made
    }
    function open() { popup().open() }
}
