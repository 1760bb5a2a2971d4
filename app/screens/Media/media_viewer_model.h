// MediaViewerModel: the full-screen viewer of one photo or video given as bytes (the view-once
// opener, and a conversation without a carousel item). ViewOnceOpener: consumes a received
// view-once message and says how to show what it held.
#pragma once

#include "screens/Media/media_image_store.h"
#include "screens/Chat/chat_source.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace brindamel {

class MediaViewerModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QByteArray bytes READ bytes WRITE setBytes NOTIFY changed)
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
  Q_PROPERTY(bool isVideo READ isVideo WRITE setIsVideo NOTIFY changed)
  Q_PROPERTY(bool allowSave READ allowSave WRITE setAllowSave NOTIFY changed)
  Q_PROPERTY(QUrl imageUrl READ imageUrl NOTIFY changed)
  Q_PROPERTY(bool decodes READ decodes NOTIFY changed)
  Q_PROPERTY(QSize pictureSize READ pictureSize NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)

 public:
  using QObject::QObject;

  QByteArray bytes() const { return _bytes; }
  void setBytes(const QByteArray& bytes);
  QString name() const { return _name; }
  void setName(const QString& name);
  bool isVideo() const { return _isVideo; }
  void setIsVideo(bool isVideo);
  bool allowSave() const { return _allowSave; }
  void setAllowSave(bool allowSave);
  QUrl imageUrl() const { return _image.url(MediaImageFit::contain); }
  bool decodes() const { return _decodes; }
  QSize pictureSize() const { return _pictureSize; }
  bool busy() const { return _busy; }

  // "Salvar": under the given name, or "video.mp4" / "foto.jpg"; nothing when saving is off.
  Q_INVOKABLE void save();

 Q_SIGNALS:
  void changed();

 private:
  void _follow();

  QByteArray _bytes;
  QString _name;
  bool _isVideo = false;
  bool _allowSave = true;
  MediaImageHandle _image;
  bool _decodes = false;
  QSize _pictureSize;
  bool _busy = false;
};

// How an opened view-once message is shown.
enum class ViewOnceAction { nothing, photo, video, voice, text };
ViewOnceAction viewOnceActionFor(const std::optional<Message>& opened);

class ViewOnceOpener : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* source READ source WRITE setSource NOTIFY sourceChanged)
  Q_PROPERTY(QString conversationKey READ conversationKey WRITE setConversationKey NOTIFY sourceChanged)
  // While the conversation is a message request, view-once media stays closed.
  Q_PROPERTY(bool hidesMedia READ hidesMedia WRITE setHidesMedia NOTIFY sourceChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

 public:
  using QObject::QObject;

  QObject* source() const { return _source.data(); }
  void setSource(QObject* source);
  QString conversationKey() const { return _key; }
  void setConversationKey(const QString& key);
  bool hidesMedia() const { return _hidesMedia; }
  void setHidesMedia(bool hides);
  bool busy() const { return _busy; }

  // Whether the message is an incoming, unopened view-once message this chat may open.
  Q_INVOKABLE bool canOpen(const QString& messageId) const;
  // Opens it once; the answer arrives as one of the signals below (or none).
  Q_INVOKABLE void open(const QString& messageId);
  // Stops what `open` started that has not answered yet (the screen is going).
  Q_INVOKABLE void cancel() { ++_generation; }

  // Plays a voice note; the process's audio service unless a test puts its own in place.
  using VoicePlayer = std::function<void(QByteArray bytes)>;
  void setVoicePlayerForTesting(VoicePlayer player) { _voicePlayer = std::move(player); }

 Q_SIGNALS:
  void sourceChanged();
  void busyChanged();
  void viewerRequested(const QByteArray& bytes, const QString& name, bool isVideo);
  void textRequested(const QString& text);
  // A voice note started playing.
  void voicePlayed();

 private:
  QPointer<ChatSource> _source;
  QString _key;
  bool _hidesMedia = false;
  bool _busy = false;
  int _generation = 0;
  VoicePlayer _voicePlayer;
};

}  // namespace brindamel
