// MediaCarouselModel: the full-screen carousel over all photos and videos of a conversation. It
// picks the items and the page to start at, and for the current page the header (sender, time and
// position), the caption, and the save and external-player actions. Each page's picture or video
// comes from a MessageMediaViewModel of its own.
#pragma once

#include "screens/Chat/chat_source.h"

#include <QAbstractListModel>
#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

namespace brindamel {

// Where the carousel opens: the items (message ids, conversation order) and the index of the
// tapped message among them, or of the last item when the tapped one is not among them. Empty
// items mean no carousel.
struct CarouselStart {
  QStringList ids;
  int index = -1;
};

// Keeps the messages that are not deleted, not view-once, not expired, are photos or videos and
// have media (stored, or bytes on the message).
CarouselStart carouselStartFor(const std::vector<Message>& messages, const QString& tappedId,
                               TimePoint now = nowTime());

class MediaCarouselModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* source READ source WRITE setSource NOTIFY sourceChanged)
  Q_PROPERTY(QString conversationKey READ conversationKey WRITE setConversationKey NOTIFY sourceChanged)
  Q_PROPERTY(int count READ count NOTIFY itemsChanged)
  Q_PROPERTY(int currentIndex READ currentIndex WRITE setCurrentIndex NOTIFY currentChanged)
  Q_PROPERTY(QString currentId READ currentId NOTIFY currentChanged)
  Q_PROPERTY(QString senderText READ senderText NOTIFY currentChanged)
  Q_PROPERTY(QString infoText READ infoText NOTIFY currentChanged)  // "05/03/2025 14:07 · 3 de 12"
  Q_PROPERTY(QString caption READ caption NOTIFY currentChanged)
  Q_PROPERTY(bool currentIsVideo READ currentIsVideo NOTIFY currentChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY currentChanged)

 public:
  enum Role { messageIdRole = Qt::UserRole + 1, isVideoRole };

  explicit MediaCarouselModel(QObject* parent = nullptr);

  QObject* source() const { return _source.data(); }
  void setSource(QObject* source);
  QString conversationKey() const { return _key; }
  void setConversationKey(const QString& key);
  int count() const { return static_cast<int>(_ids.size()); }
  int currentIndex() const { return _current; }
  void setCurrentIndex(int index);
  QString currentId() const { return _current >= 0 && _current < count() ? _ids.at(_current) : QString(); }
  QString senderText() const;
  QString infoText() const;
  QString caption() const;
  bool currentIsVideo() const;
  bool busy() const { return _busy; }

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Fills the items for the tapped message: true when there is something to page through.
  Q_INVOKABLE bool openAt(const QString& messageId);
  // "Salvar no aparelho": the current item's media under its name, or "video.mp4" / "foto.jpg".
  Q_INVOKABLE void saveCurrent();
  // "Assistir vídeo": hands the current video to an external player when there is one.
  Q_INVOKABLE void watchCurrent();

 Q_SIGNALS:
  void sourceChanged();
  void itemsChanged();
  void currentChanged();

 private:
  std::optional<Message> _find(const QString& id) const;

  QPointer<ChatSource> _source;
  QMetaObject::Connection _sourceConnection;
  QString _key;
  QStringList _ids;
  int _current = -1;
  bool _busy = false;
};

}  // namespace brindamel
