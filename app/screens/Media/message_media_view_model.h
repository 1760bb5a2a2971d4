// MessageMediaViewModel: what one message's media block shows, in a bubble or as a page of the
// media carousel: the photo, the video preview, the file row, the download card of an attachment
// still on the relay, or the placeholders while loading and when nothing is on this device. The
// media is loaded once, when the view first knows its message; the account's changes (download
// progress, a finished download) refresh the rest.
#pragma once

#include "screens/Media/media_image_store.h"
#include "screens/Chat/chat_source.h"
#include "utils/video_helper.h"

#include <QByteArray>
#include <QObject>
#include <QQmlParserStatus>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace brindamel {

class MessageMediaViewModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  // The account, a ChatSource.
  Q_PROPERTY(QObject* source READ source WRITE setSource NOTIFY inputChanged)
  Q_PROPERTY(QString conversationKey READ conversationKey WRITE setConversationKey NOTIFY inputChanged)
  Q_PROPERTY(QString messageId READ messageId WRITE setMessageId NOTIFY inputChanged)
  // While the conversation is a message request nothing is loaded and the placeholder stays.
  Q_PROPERTY(bool hidden READ hidden WRITE setHidden NOTIFY inputChanged)

  // "hidden", "download", "photo", "video" or "file".
  Q_PROPERTY(QString kind READ kind NOTIFY changed)
  // For carousel pages: "loading", "unavailable", "pending", "photo" or "video".
  Q_PROPERTY(QString pageState READ pageState NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool hasBytes READ hasBytes NOTIFY changed)
  Q_PROPERTY(QByteArray bytes READ bytes NOTIFY changed)
  Q_PROPERTY(QString attachmentName READ attachmentName NOTIFY changed)
  Q_PROPERTY(bool isVideo READ isVideo NOTIFY changed)

  // Photo and video placeholders: "image", "broken-image", "camera", "camera-off", "eye-off".
  Q_PROPERTY(QString placeholderIcon READ placeholderIcon NOTIFY changed)
  Q_PROPERTY(QString placeholderText READ placeholderText NOTIFY changed)
  Q_PROPERTY(QUrl coverUrl READ coverUrl NOTIFY changed)
  Q_PROPERTY(QUrl containUrl READ containUrl NOTIFY changed)
  Q_PROPERTY(bool decodes READ decodes NOTIFY changed)
  // The picture's upright size in pixels, from its header; empty when it does not decode.
  Q_PROPERTY(QSize pictureSize READ pictureSize NOTIFY changed)
  Q_PROPERTY(QUrl thumbUrl READ thumbUrl NOTIFY changed)
  Q_PROPERTY(QString videoLabel READ videoLabel NOTIFY changed)

  // File row.
  Q_PROPERTY(QString fileName READ fileName NOTIFY changed)
  Q_PROPERTY(QString fileLine READ fileLine NOTIFY changed)

  // Download card and the carousel's pending page.
  Q_PROPERTY(QString cardTitle READ cardTitle NOTIFY changed)
  Q_PROPERTY(QString cardIcon READ cardIcon NOTIFY changed)  // "image", "video", "file"
  Q_PROPERTY(QString cardLine READ cardLine NOTIFY changed)
  Q_PROPERTY(bool cardLineIsError READ cardLineIsError NOTIFY changed)
  Q_PROPERTY(bool downloading READ downloading NOTIFY changed)
  Q_PROPERTY(double progress READ progress NOTIFY changed)
  Q_PROPERTY(QString cardButton READ cardButton NOTIFY changed)  // "Baixar", "Tentar de novo"
  Q_PROPERTY(QString pageText READ pageText NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)

 public:
  explicit MessageMediaViewModel(QObject* parent = nullptr);
  ~MessageMediaViewModel() override;

  QObject* source() const { return _source.data(); }
  void setSource(QObject* source);
  QString conversationKey() const { return _key; }
  void setConversationKey(const QString& key);
  QString messageId() const { return _id; }
  void setMessageId(const QString& id);
  bool hidden() const { return _hidden; }
  void setHidden(bool hidden);

  QString kind() const;
  QString pageState() const;
  bool loading() const { return !_loadFinished; }
  bool hasBytes() const { return !_bytes().isEmpty(); }
  QByteArray bytes() const { return _bytes(); }
  QString attachmentName() const;
  bool isVideo() const { return _message && _message->isVideoAttachment(); }
  QString placeholderIcon() const;
  QString placeholderText() const;
  QUrl coverUrl() const { return _image.url(MediaImageFit::cover); }
  QUrl containUrl() const { return _image.url(MediaImageFit::contain); }
  bool decodes() const { return _decodes; }
  QSize pictureSize() const { return _pictureSize; }
  QUrl thumbUrl() const { return _thumb.url(MediaImageFit::cover); }
  QString videoLabel() const;
  QString fileName() const;
  QString fileLine() const;
  QString cardTitle() const;
  QString cardIcon() const;
  QString cardLine() const;
  bool cardLineIsError() const;
  bool downloading() const { return _progress().has_value(); }
  double progress() const { return _progress().value_or(0); }
  QString cardButton() const;
  QString pageText() const;
  bool busy() const { return _busy; }

  // Made from QML, nothing loads before every property is set (a hidden view must load nothing).
  void classBegin() override { _complete = false; }
  void componentComplete() override {
    _complete = true;
    _refresh();
  }

  // Starts the download of the pending attachment (card and carousel page).
  Q_INVOKABLE void download();
  // The file row's "Salvar": the bytes under the attachment's name.
  Q_INVOKABLE void save();

 Q_SIGNALS:
  void inputChanged();
  void changed();

 private:
  void _refresh();
  void _startLoad();
  void _beginLoad();
  void _followBytes();
  QByteArray _bytes() const;
  std::optional<BlobRef> _pending() const;
  std::optional<double> _progress() const;
  std::optional<QString> _error() const;

  QPointer<ChatSource> _source;
  QMetaObject::Connection _sourceConnection;
  QString _key;
  QString _id;
  bool _hidden = false;
  bool _complete = true;

  std::optional<Message> _message;
  bool _loadStarted = false;
  bool _loadFinished = false;
  std::optional<QByteArray> _loaded;
  QByteArray _shownBytes;  // the bytes the picture and the thumbnail were made for
  MediaImageHandle _image;
  bool _decodes = false;
  QSize _pictureSize;
  MediaImageHandle _thumb;
  std::optional<VideoThumbnail> _info;
  bool _infoStarted = false;
  bool _busy = false;
};

// The upright size of the picture in `bytes` when the codecs recognise it by content, read from
// its header only.
std::optional<QSize> pictureSizeOf(const QByteArray& bytes);
bool isDecodablePicture(const QByteArray& bytes);

}  // namespace brindamel
