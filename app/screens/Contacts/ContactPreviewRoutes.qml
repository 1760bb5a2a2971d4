pragma Singleton
import QtQuick
import QtQuick.Controls
import Brindamel.Widgets
import Brindamel.Screens.Contacts

// Opens the preview of whatever the user pasted or an incoming contact link carried.
QtObject {
    // Made on first use: the page imports this module, which holds this object.
    property Component _page: null

    // Pushes the preview page on `navigator` (a StackView) and resolves when that page is
    // closed; a text that names no account gives a notice and no page.
    function openFromPayload(navigator, text) {
        return new Promise(function(resolve) {
            if (!_page) _page = Qt.createComponent("ContactPreviewScreen.qml")
            const page = _page.createObject(null)
            if (!page.vm.load(text)) {
                page.destroy()
                SnackBars.show("Isso não é um contato do Brindamel (QR, link ou chave inválidos).", SnackBars.Neutral, 4000)
                resolve()
                return
            }
            page.StackView.removed.connect(function() { resolve(); page.destroy() })
            navigator.push(page)
        })
    }
}
