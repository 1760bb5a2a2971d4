pragma Singleton
import QtQuick
import QtQuick.Controls
import Brindamel.Screens.Media
import Brindamel.Widgets

// The entries to the crop and compose screens. Each call answers `done` exactly once:
// - composeChatImage(context, bytes, caption, done) and composeChatVideo(context, caption,
//   fileName, bytes, done) with a result {bytes, caption, viewOnce, durationSeconds} or null;
// - pickAndCropImage(context, done) with the finished avatar JPEG (an ArrayBuffer) or null.
// `context` is the calling screen: once it is gone the answer is null and nothing is shown.
QtObject {
    id: composer

    readonly property string imageFilter: "Imagens (*.png *.jpg *.jpeg *.gif *.bmp *.webp *.tif *.tiff)"

    function composeChatImage(context, bytes, caption, done) {
        start(imageFlow, context, { bytes: bytes, caption: caption || "" }, done)
    }

    function composeChatVideo(context, caption, fileName, bytes, done) {
        start(videoFlow, context, { bytes: bytes, caption: caption || "", fileName: fileName || "" }, done)
    }

    // Standard base64 with "=" fill of a picture's bytes.
    function toBase64(bytes) { return codec.toBase64(bytes) }
    property ImageCropEditor codec: ImageCropEditor {}

    function pickAndCropImage(context, done) {
        start(pickFlow, context, {}, done)
    }

    // The stack the screens go on: the caller's own when it sits in one, else the root.
    function navigatorFor(context) {
        if (context && context.StackView && context.StackView.view) return context.StackView.view
        return AppNavigatorKey.navigator
    }

    function start(component, context, args, done) {
        if (!context) { if (done) done(null); return }
        args.context = context
        args.done = done
        // The flow lives under the calling screen, so it goes with it.
        const flow = component.createObject(context, args)
        if (!flow) { if (done) done(null); return }
        flow.start()
    }

    // What every flow shares: one answer, the pushed page watched until it goes.
    component Flow: QtObject {
        id: flow
        // Becomes null when the calling screen is destroyed: "still shown" below.
        property Item context
        property var done
        property bool answered: false
        property Item page
        onPageChanged: if (!page && pushed) finish(null)
        property bool pushed: false

        // The page's answer goes to `done` through `answer` (as it stands when none is given).
        function push(url, properties, answerSignal, answer) {
            const stack = composer.navigatorFor(flow.context)
            const pushedPage = stack ? stack.push(url, properties) : null
            if (!pushedPage) { finish(null); return }
            page = pushedPage
            pushed = true
            pushedPage[answerSignal || "answered"].connect(function(result) {
                flow.finish(answer ? answer(result) : result)
            })
        }
        function finish(result) {
            if (answered) return
            answered = true
            if (done) done(flow.context ? result : null)
            Qt.callLater(flow.destroy)
        }
        Component.onDestruction: {
            if (answered) return
            answered = true
            if (done) done(null)
        }
    }

    property Component imageFlow: Component {
        Flow {
            id: flow
            property var bytes
            property string caption
            property ImageCropEditor editor: ImageCropEditor {
                onNormalized: function(image) {
                    if (!flow.context) { flow.finish(null); return }
                    if (!image) {
                        SnackBars.show("Não deu para abrir essa imagem.", SnackBars.Failure, 4000)
                        flow.finish(null)
                        return
                    }
                    flow.push(Qt.resolvedUrl("qrc:/qt/qml/Brindamel/Screens/Media/ImageCropScreen.qml"), {
                        purpose: ImageCropScreenState.Chat, imageBytes: image, initialCaption: flow.caption })
                }
            }
            function start() { editor.normalize(bytes) }
        }
    }

    property Component videoFlow: Component {
        Flow {
            id: flow
            property var bytes
            property string caption
            property string fileName
            // The bytes go on unchanged: the callers strip the metadata before they come here.
            function start() {
                push(Qt.resolvedUrl("qrc:/qt/qml/Brindamel/Screens/Media/VideoSendPreviewScreen.qml"), {
                    fileName: fileName, videoBytes: bytes, initialCaption: caption })
            }
        }
    }

    property Component pickFlow: Component {
        Flow {
            id: flow
            property ImageCropEditor codec: ImageCropEditor {}
            property AvatarImageEditor editor: AvatarImageEditor {
                onPickCancelled: flow.finish(null)
                onOpenFailed: function(error) {
                    if (flow.context) SnackBars.show("Não foi possível abrir a foto: " + error, SnackBars.Failure, 4000)
                    flow.finish(null)
                }
                onOpened: function(image) {
                    if (!flow.context) { flow.finish(null); return }
                    if (!image) {
                        SnackBars.show("Não deu para abrir essa imagem.", SnackBars.Failure, 4000)
                        flow.finish(null)
                        return
                    }
                    flow.push(Qt.resolvedUrl("qrc:/qt/qml/Brindamel/Screens/Media/AvatarCropScreen.qml"),
                              { imageBase64: image }, "finished",
                              function(result) { return result ? flow.codec.fromBase64(result) : null })
                }
            }
            // The application's open dialog: it starts where the last file was chosen, else home.
            function start() { editor.pick(flow.context, [composer.imageFilter]) }
        }
    }
}
