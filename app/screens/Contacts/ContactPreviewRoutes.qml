pragma Singleton
import QtQuick
import QtQuick.Controls
import Brindamel.Widgets

// Opens the preview of whatever the user pasted or an incoming contact link carried.
QtObject {
    readonly property Component _page: Component { ContactPreviewScreen {} }

    // Pushes the preview on `navigator` (a StackView) and resolves when it is closed; a text
    // that names no account gives a notice and no page. `canPreview` answers whether it does.
    function openFromPayload(navigator, text, canPreview) {
        return new Promise(function(resolve) {
            if (!canPreview) {
                SnackBars.show("Isso não é um contato do Brindamel (QR, link ou chave inválidos).", SnackBars.Neutral, 4000)
                resolve()
                return
            }
            const page = _page.createObject(null, { payload: text })
            page.StackView.removed.connect(function() { resolve(); page.destroy() })
            navigator.push(page)
        })
    }
}
