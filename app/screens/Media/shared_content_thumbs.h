// One photo or video tile of the shared-content card and page: its media loads once, the first
// time the tile is shown, and the result outlives the tile itself, so that a rebuilt list or a
// scrolled grid shows it again without asking the account a second time.
#pragma once

#include "models/message.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

class ChatSource;

class MediaThumbLoad final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Made by SharedContentViewModel")
  Q_PROPERTY(QString messageId READ messageId CONSTANT)
  Q_PROPERTY(bool isVideo READ isVideo CONSTANT)
  Q_PROPERTY(State state READ state NOTIFY changed)
  Q_PROPERTY(QImage picture READ picture NOTIFY changed)
  Q_PROPERTY(bool hasPicture READ hasPicture NOTIFY changed)

 public:
  // Waiting: not asked yet, or the answer is still out. Missing: the account had no bytes.
  // Loaded: the bytes are here; an image that does not decode has no picture.
  enum State { Waiting, Missing, Loaded };
  Q_ENUM(State)

  // Pictures are decoded no larger than this on their longest side.
  static constexpr int kDecodeSide = 360;

  MediaThumbLoad(ChatSource* source, QString conversationKey, Message message, QObject* parent = nullptr);

  QString messageId() const { return _message.id; }
  bool isVideo() const { return _isVideo; }
  State state() const { return _state; }
  QImage picture() const { return _picture; }
  bool hasPicture() const { return !_picture.isNull(); }
  bool started() const { return _started; }

  // The tile is on screen: the load starts unless it already has, or media is held back.
  Q_INVOKABLE void show();
  // While held, nothing is loaded or decoded; releasing starts a load the tile already asked for.
  void setHeld(bool held);

 signals:
  void changed();

 private:
  void _startIfDue();

  QPointer<ChatSource> _source;
  QString _conversationKey;
  Message _message;
  bool _isVideo;
  bool _shown = false;
  bool _held = false;
  bool _started = false;
  State _state = Waiting;
  QImage _picture;
};

// Draws the picture of `load` covering the item, centred and cropped, inside rounded corners.
class SharedThumbPicture : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(brindamel::MediaThumbLoad* load READ load WRITE setLoad NOTIFY loadChanged)
  Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)

 public:
  explicit SharedThumbPicture(QQuickItem* parent = nullptr);

  MediaThumbLoad* load() const { return _load; }
  void setLoad(MediaThumbLoad* load);
  qreal radius() const { return _radius; }
  void setRadius(qreal radius);

  void paint(QPainter* painter) override;

 signals:
  void loadChanged();
  void radiusChanged();

 private:
  QPointer<MediaThumbLoad> _load;
  QMetaObject::Connection _loadConnection;
  qreal _radius = 0;
};

}  // namespace brindamel
