pragma Singleton
import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import Brindamel.Widgets
import Brindamel.Screens.Media

// Picking a new avatar: the open dialog for image files, then the square crop screen. Each call
// answers `done` exactly once, with the finished picture as base64 or with null.
QtObject {
    id: picker

    readonly property string imageFilter: "Imagens (*.png *.jpg *.jpeg *.gif *.bmp *.webp *.tif *.tiff)"

    function pickImageAsBase64(context, done) {
        const flow = flowComponent.createObject(context, { context: context, done: done })
        if (!flow) { if (done) done(null); return }
        flow.start()
    }

    // The page the crop screen goes on: the caller's own stack when it sits in one, else the root.
    function navigatorFor(context) {
        if (context && context.StackView && context.StackView.view) return context.StackView.view
        return AppNavigatorKey.navigator
    }

    property Component flowComponent: Component {
        QtObject {
            id: flow
            // Becomes null when the calling screen is destroyed: "still shown" below.
            property Item context
            property var done
            property bool answered: false
            property FileDialog dialog: FileDialog {
                fileMode: FileDialog.OpenFile
                parentWindow: flow.context ? flow.context.Window.window : null
                nameFilters: [picker.imageFilter]
                onAccepted: selectedFile.toString() ? editor.open(selectedFile) : flow.finish(null)
                onRejected: flow.finish(null)
            }
            property AvatarImageEditor editor: AvatarImageEditor {
                onOpened: function(image) {
                    if (!flow.context) { flow.finish(null); return }
                    if (!image) {
                        SnackBars.show("Não deu para abrir essa imagem.", SnackBars.Failure, 4000)
                        flow.finish(null)
                        return
                    }
                    const stack = picker.navigatorFor(flow.context)
                    if (!stack) { flow.finish(null); return }
                    const page = stack.push(Qt.resolvedUrl("AvatarCropScreen.qml"), { imageBase64: image })
                    if (!page) { flow.finish(null); return }
                    page.finished.connect(function(result) { flow.finish(result ? result : null) })
                }
            }
            function start() { dialog.open() }
            function finish(result) {
                if (answered) return
                answered = true
                if (done) done(flow.context ? result : null)
                flow.destroy()
            }
        }
    }

}
