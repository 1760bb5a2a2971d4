#include "video_send_preview_state.h"

#include "chat_media_composer.h"
#include "image_crop_when_done.h"
#include "utils/media_text.h"
#include "utils/video_helper.h"
#include "widgets/snack_bars.h"


namespace brindamel {

void VideoSendPreviewState::setFileName(const QString& name) {
  _fileName = name;
  emit changed();
}

void VideoSendPreviewState::setVideoBytes(const QByteArray& bytes) {
  _videoBytes = bytes;
  emit videoBytesChanged();
  emit changed();
  _loadDuration();
}

void VideoSendPreviewState::setInitialCaption(const QString& caption) {
  _initialCaption = caption;
  setCaption(caption);
  emit changed();
}

void VideoSendPreviewState::setCaption(const QString& caption) {
  if (_caption == caption) return;
  _caption = caption;
  emit captionChanged();
}

QString VideoSendPreviewState::thumbnailKey() const {
  return QStringLiteral("preview_") + _fileName + QLatin1Char('_') + QString::number(_videoBytes.size());
}

QString VideoSendPreviewState::subtitle() const {
  QString text = formatBytes(_videoBytes.size());
  if (_durationSeconds > 0) text += QStringLiteral(" · ") + formatDuration(_durationSeconds);
  return text;
}

void VideoSendPreviewState::_loadDuration() {
  whenDone(this, VideoHelper::getThumbnail(thumbnailKey(), _videoBytes), [self = this](VideoThumbnail record) {
        if (self->_closed) return;
        self->_durationSeconds = record.durationSeconds;
        emit self->changed();
      });
}

void VideoSendPreviewState::toggleViewOnce() {
  _viewOnce = !_viewOnce;
  emit changed();
  SnackBars& bars = SnackBars::instance();
  bars.hideCurrent();
  bars.show(_viewOnce ? QStringLiteral("Vídeo configurado para visualização única")
                      : QStringLiteral("Visualização única desativada"),
            SnackBars::Neutral, 1400);
}

void VideoSendPreviewState::send() {
  ChatMediaComposerResult result;
  result.bytes = _videoBytes;
  result.caption = _caption.trimmed();
  result.viewOnce = _viewOnce;
  if (_durationSeconds >= 1) result.durationSeconds = _durationSeconds;
  _finish(result.toVariant());
}

void VideoSendPreviewState::cancel() { _finish(QVariant()); }

void VideoSendPreviewState::markClosed() {
  if (_closed) return;
  _closed = true;
  emit changed();
}

void VideoSendPreviewState::_finish(const QVariant& result) {
  if (_closed) return;
  _closed = true;
  emit changed();
  emit finished(result);
}

}  // namespace brindamel
