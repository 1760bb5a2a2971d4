/*
 * Holds the state behind the single-item viewer and the opening of view-once messages. In the
 * viewer, new bytes or a change of kind run through _follow, which rebuilds the stored picture,
 * and saving goes through the shared dialog and notice. The opener checks that a message may be
 * opened, asks the source for it in a coroutine, and turns the answer into one signal that tells
 * the screen what to show. A generation number lets cancel() discard an answer that arrives too
 * late.
 */
#include "screens/Media/media_viewer_model.h"

#include "screens/Media/media_actions.h"
#include "screens/Media/media_saving.h"
#include "screens/Media/message_media_view_model.h"
#include "services/call_audio_service.h"

#include <QCoro/QCoroTask>

#include <exception>

namespace brindamel {

void MediaViewerModel::setBytes(const QByteArray& bytes) {
  // Compares the buffer address and length instead of the content, which stays cheap for large
  // videos. Equal bytes in a different buffer count as new and only cost a refresh.
  if (bytes.constData() == _bytes.constData() && bytes.size() == _bytes.size()) return;
  _bytes = bytes;
  _follow();
  emit changed();
}

void MediaViewerModel::setName(const QString& name) {
  if (name == _name) return;
  _name = name;
  emit changed();
}

void MediaViewerModel::setIsVideo(bool isVideo) {
  if (isVideo == _isVideo) return;
  _isVideo = isVideo;
  _follow();
  emit changed();
}

void MediaViewerModel::setAllowSave(bool allowSave) {
  if (allowSave == _allowSave) return;
  _allowSave = allowSave;
  emit changed();
}

void MediaViewerModel::_follow() {
  // Dropped first, so the old picture leaves the store even when the new bytes are a video or hold
  // no picture; imageUrl is then empty.
  _image.reset();
  const std::optional<QSize> size = _isVideo ? std::nullopt : pictureSizeOf(_bytes);
  _decodes = size.has_value();
  _pictureSize = size.value_or(QSize());
  // Each rebuild gets a fresh id and thus a new URL, which makes the Image item load again instead
  // of keeping the earlier picture.
  if (_decodes) _image = MediaImageHandle(_bytes);
}

void MediaViewerModel::save() {
  if (!_allowSave || _busy || _bytes.isEmpty()) return;
  _busy = true;
  emit changed();
  // The bytes and the name are passed by value, so changing the viewer's properties while the
  // dialog is open does not alter what is saved.
  QCoro::connect(saveMediaWithNotice(this, _bytes, _name, defaultMediaName(_isVideo)), this,
                 [this](const MediaSaveOutcome&) {
                   _busy = false;
                   emit changed();
                 });
}

ViewOnceAction viewOnceActionFor(const std::optional<Message>& opened) {
  if (!opened) return ViewOnceAction::nothing;
  // Checked for each media kind: an opened message whose media is missing or empty falls through
  // to `text` and shows its content.
  const bool hasMedia = opened->mediaBytes && !opened->mediaBytes->isEmpty();
  if (hasMedia && opened->attachmentType == QStringLiteral("image")) return ViewOnceAction::photo;
  if (hasMedia && opened->isVideoAttachment()) return ViewOnceAction::video;
  if (hasMedia && opened->attachmentType == QStringLiteral("audio")) return ViewOnceAction::voice;
  return ViewOnceAction::text;
}

void ViewOnceOpener::setSource(QObject* source) {
  ChatSource* chatSource = asChatSource(source);
  if (chatSource == _source) return;
  _source = chatSource;
  emit sourceChanged();
}

void ViewOnceOpener::setConversationKey(const QString& key) {
  if (key == _key) return;
  _key = key;
  emit sourceChanged();
}

void ViewOnceOpener::setHidesMedia(bool hides) {
  if (hides == _hidesMedia) return;
  _hidesMedia = hides;
  emit sourceChanged();
}

bool ViewOnceOpener::canOpen(const QString& messageId) const {
  // A missing source, a missing conversation and an unknown id all answer false, so `open` needs
  // no checks of its own for them.
  if (!_source || _hidesMedia) return false;
  const std::optional<Conversation> conversation = _source->conversation(_key);
  if (!conversation) return false;
  for (const Message& message : conversation->messages) {
    if (message.id != messageId) continue;
    return message.isViewOnce && !message.isMine && !message.isOpened && !message.isDeleted;
  }
  return false;
}

void ViewOnceOpener::open(const QString& messageId) {
  // Opening consumes the message for good: only a received, unopened one, and one tap at a time.
  if (_busy || !canOpen(messageId)) return;
  _busy = true;
  emit busyChanged();
  // Remembers which opening this is. If open() makes it 5 and cancel() then 6, the callback still
  // holds 5 and shows nothing.
  const int generation = ++_generation;
  // Source, key and id travel as parameters because the coroutine frame keeps those alive, unlike
  // lambda captures. A throwing source ends as no message, which maps to `nothing`.
  auto run = [](QPointer<ChatSource> source, QString key, QString id) -> QCoro::Task<std::optional<Message>> {
    if (!source) co_return std::nullopt;
    try {
      QCoro::Task<std::optional<Message>> opening = source->openViewOnce(key, id);
      std::optional<Message> opened = co_await opening;
      co_return opened;
    } catch (const std::exception&) {
      co_return std::nullopt;
    }
  };
  QCoro::connect(run(_source, _key, messageId), this, [this, generation](std::optional<Message> opened) {
    // Cleared before the generation check, so a cancelled opening does not leave the opener
    // blocked for the next tap.
    _busy = false;
    emit busyChanged();
    if (generation != _generation) return;  // the screen went away meanwhile
    switch (viewOnceActionFor(opened)) {
      case ViewOnceAction::nothing:
        return;
      case ViewOnceAction::photo:
        // Dereferencing mediaBytes is sound here: viewOnceActionFor returns photo, video or voice
        // only when the bytes are present and not empty.
        emit viewerRequested(*opened->mediaBytes, opened->attachmentName.value_or(QString()), /*isVideo=*/false);
        return;
      case ViewOnceAction::video:
        emit viewerRequested(*opened->mediaBytes, opened->attachmentName.value_or(QString()), /*isVideo=*/true);
        return;
      case ViewOnceAction::voice: {
        showMediaNotice(QStringLiteral("Tocando a mensagem de voz (visualização única)"), /*failure=*/false);
        const QByteArray bytes = *opened->mediaBytes;
        if (_voicePlayer) {
          _voicePlayer(bytes);
        } else {
          auto play = [](QByteArray note) -> QCoro::Task<void> {
            try {
              co_await CallAudioService::instance().playAudioMessage(std::move(note));
            } catch (const std::exception&) {
              // Nothing to show: the notice already said what was meant to happen.
            }
          };
          QCoro::connect(play(bytes), this, [] {});
        }
        // Sent once playback has been handed over, without waiting for the note to end.
        emit voicePlayed();
        return;
      }
      case ViewOnceAction::text:
        emit textRequested(opened->content);
        return;
    }
  });
}

}  // namespace brindamel
