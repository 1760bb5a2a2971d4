#include "image_crop_screen_state.h"

#include "chat_media_composer.h"
#include "image_crop_editor.h"
#include "image_crop_when_done.h"
#include "widgets/snack_bars.h"


namespace brindamel {
namespace {

constexpr int kFailureMs = 4000;
constexpr int kViewOnceNoticeMs = 1400;

}  // namespace

const std::array<ImageCropRatio, 6>& imageCropRatios() {
  static const std::array<ImageCropRatio, 6> ratios = {{
      {"Livre", std::nullopt},
      {"1:1", 1.0},
      {"4:3", 4.0 / 3.0},
      {"3:4", 0.75},
      {"16:9", 16.0 / 9.0},
      {"9:16", 0.5625},
  }};
  return ratios;
}

void ImageCropScreenState::setPurpose(Purpose purpose) {
  if (_purpose == purpose) return;
  _purpose = purpose;
  // An avatar is cropped from start to end; a chat image starts at the preview.
  _isCropping = purpose == Avatar;
  emit changed();
}

void ImageCropScreenState::setImageBytes(const QByteArray& bytes) {
  _originalImage = bytes;
  _setImage(bytes);
  emit changed();
}

void ImageCropScreenState::setInitialCaption(const QString& caption) {
  _initialCaption = caption;
  setCaption(caption);
  emit changed();
}

void ImageCropScreenState::setCaption(const QString& caption) {
  if (_caption == caption) return;
  _caption = caption;
  emit captionChanged();
}

QStringList ImageCropScreenState::ratioLabels() const {
  QStringList labels;
  for (const ImageCropRatio& ratio : imageCropRatios()) labels << QString::fromUtf8(ratio.label);
  return labels;
}

double ImageCropScreenState::cropRatio() const {
  if (_purpose == Avatar) return 1.0;
  return imageCropRatios()[static_cast<size_t>(_ratioIndex)].value.value_or(0.0);
}

QString ImageCropScreenState::title() const {
  if (_purpose == Avatar) return QStringLiteral("Ajustar foto");
  return _isCropping ? QStringLiteral("Cortar foto") : QStringLiteral("Enviar foto");
}

QString ImageCropScreenState::closeTooltip() const {
  return chat() && _isCropping ? QStringLiteral("Cancelar corte") : QStringLiteral("Cancelar");
}

QString ImageCropScreenState::primaryLabel() const {
  return _purpose == Avatar ? QStringLiteral("Usar foto") : QStringLiteral("Aplicar corte");
}

void ImageCropScreenState::_setImage(const QByteArray& bytes) {
  _image = bytes;
  _imageUrl = ImageCropEditor::pictureUrl(bytes);
  emit imageChanged();
}

void ImageCropScreenState::enterCropMode() {
  if (_busy) return;
  _isCropping = true;
  _ratioIndex = 0;
  ++_cropVersion;
  _cropReady = false;
  emit changed();
}

void ImageCropScreenState::cancelCropMode() {
  if (_busy) return;
  _isCropping = false;
  emit changed();
}

void ImageCropScreenState::resetToOriginal() {
  if (_busy) return;
  _setImage(_originalImage);
  _edited = false;
  _isCropping = false;
  _ratioIndex = 0;
  ++_cropVersion;
  _cropReady = false;
  emit changed();
}

void ImageCropScreenState::selectRatio(int index) {
  if (_busy || index < 0 || index >= static_cast<int>(imageCropRatios().size())) return;
  if (index == _ratioIndex) return;
  _ratioIndex = index;
  ++_cropVersion;
  _cropReady = false;
  emit changed();
}

void ImageCropScreenState::rotate() {
  if (_busy) return;
  _busy = true;
  emit changed();
  whenDone(this, rotateClockwise(_image), [self = this](std::optional<QByteArray> rotated) {
    if (self->_closed) return;
    self->_busy = false;
    // A failed rotation leaves the picture as it was, without a word.
    if (rotated && !rotated->isEmpty()) {
      self->_setImage(*rotated);
      self->_edited = true;
      ++self->_cropVersion;
      self->_cropReady = false;
    }
    emit self->changed();
  });
}

void ImageCropScreenState::toggleViewOnce() {
  _viewOnce = !_viewOnce;
  emit changed();
  SnackBars& bars = SnackBars::instance();
  bars.hideCurrent();
  bars.show(_viewOnce ? QStringLiteral("Foto configurada para visualização única")
                      : QStringLiteral("Visualização única desativada"),
            SnackBars::Neutral, kViewOnceNoticeMs);
}

void ImageCropScreenState::onPrimaryAction() {
  if (_busy || _closed) return;
  if (!_isCropping) {
    _busy = true;
    emit changed();
    _sendFinalImage(_image);
    return;
  }
  if (!_cropReady) return;
  _busy = true;
  emit changed();
  emit cropRequested();
}

bool ImageCropScreenState::leave() {
  if (_closed) return true;
  if (chat() && _isCropping) {
    cancelCropMode();
    return false;
  }
  _finish(QVariant());
  return true;
}

void ImageCropScreenState::reportCropReady(int version, bool ready) {
  if (version != _cropVersion || _cropReady == ready) return;
  _cropReady = ready;
  emit changed();
}

void ImageCropScreenState::onCroppedBytes(const QByteArray& bytes) {
  if (_closed) return;
  if (bytes.isEmpty()) {
    onCropFailed();
    return;
  }
  if (_purpose == Avatar) {
    // Cut and finished in one step: still busy until the screen closes or the encoding fails.
    _sendFinalImage(bytes);
    return;
  }
  _setImage(bytes);
  _edited = true;
  _isCropping = false;
  _busy = false;
  emit changed();
}

void ImageCropScreenState::onCropFailed() {
  if (_closed) return;
  _busy = false;
  emit changed();
  SnackBars::instance().show(QStringLiteral("Não deu para cortar a imagem."), SnackBars::Failure, kFailureMs);
}

void ImageCropScreenState::_sendFinalImage(const QByteArray& bytes) {
  const ImagePurpose purpose = _purpose == Avatar ? ImagePurpose::avatar : ImagePurpose::chat;
  whenDone(this, finalizeImage(bytes, purpose), [self = this](std::optional<QByteArray> done) {
    if (self->_closed) return;
    if (!done || done->isEmpty()) {
      self->_busy = false;
      emit self->changed();
      SnackBars::instance().show(QStringLiteral("Não deu para gerar a imagem."), SnackBars::Failure, kFailureMs);
      return;
    }
    ChatMediaComposerResult result;
    result.bytes = *done;
    result.caption = self->_caption.trimmed();
    result.viewOnce = self->_viewOnce;
    self->_finish(result.toVariant());
  });
}

void ImageCropScreenState::markClosed() {
  if (_closed) return;
  _closed = true;
  emit changed();
}

void ImageCropScreenState::_finish(const QVariant& result) {
  if (_closed) return;
  _closed = true;
  emit changed();
  emit finished(result);
}

}  // namespace brindamel
