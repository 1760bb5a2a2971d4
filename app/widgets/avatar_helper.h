// AvatarHelper: what Avatar.qml decides in C++: the letter drawn for a name, whether a picture
// text decodes, and the image provider that decodes pictures off the UI thread at their size.
#pragma once

#include <QObject>
#include <QQuickAsyncImageProvider>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

class AvatarHelper final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  static constexpr const char* kProviderId = "avatar";

  using QObject::QObject;

  // The name's first grapheme cluster after trimming and without "~" marks, in upper case; "?" for
  // a blank name. A whole cluster, so that an emoji or a letter with its accents is never cut.
  Q_INVOKABLE static QString letterFor(const QString& name);
  // The provider's address for a picture given as base64; empty when the text is not base64.
  Q_INVOKABLE static QUrl imageUrl(const QString& base64Image);
};

// "image://avatar/<base64url>": decodes on the engine's image threads, scaled to the size asked.
class AvatarImageProvider final : public QQuickAsyncImageProvider {
 public:
  QQuickImageResponse* requestImageResponse(const QString& id, const QSize& requestedSize) override;
};

}  // namespace brindamel
