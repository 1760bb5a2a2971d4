import QtQuick
import Brindamel.Screens.Media

// The image crop screen in its avatar purpose, for callers that hold pictures as base64:
// `finished` gives the finished picture (a JPEG of at most 512 px) as base64, or "" when the user
// left.
ImageCropScreen {
    id: screen
    property string imageBase64
    readonly property bool busy: model.busy
    signal finished(string result)

    purpose: ImageCropScreenState.Avatar
    imageBytes: codec.fromBase64(imageBase64)
    onAnswered: function(result) { screen.finished(result ? codec.toBase64(result.bytes) : "") }

    function usePhoto() { primaryAction() }

    ImageCropEditor { id: codec }
}
