#include "widgets/avatar_helper.h"

#include "models/shown_name.h"

#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QBuffer>
#include <QRunnable>
#include <QTextBoundaryFinder>
#include <QThreadPool>

namespace brindamel {
namespace {

class AvatarResponse final : public QQuickImageResponse, public QRunnable {
 public:
  AvatarResponse(QByteArray bytes, QSize size) : _bytes(std::move(bytes)), _size(size) { setAutoDelete(false); }

  QQuickTextureFactory* textureFactory() const override { return QQuickTextureFactory::textureFactoryForImage(_image); }

  void run() override {
    QBuffer buffer(&_bytes);
    QImageReader reader(&buffer);
    if (_size.isValid() && reader.size().isValid()) {
      reader.setScaledSize(reader.size().scaled(_size, Qt::KeepAspectRatioByExpanding));
    }
    _image = reader.read();  // undecodable bytes leave the coloured circle
    emit finished();
  }

 private:
  QByteArray _bytes;
  QSize _size;
  QImage _image;
};

}  // namespace

QString AvatarHelper::letterFor(const QString& name) {
  // The "~" that marks a name its owner chose is no letter of the name.
  const QString trimmed = unmarkedName(name);
  if (trimmed.isEmpty()) return QStringLiteral("?");
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, trimmed);
  const qsizetype end = finder.toNextBoundary();
  return trimmed.left(end > 0 ? end : 1).toUpper();
}

QUrl AvatarHelper::imageUrl(const QString& base64Image) {
  if (base64Image.isEmpty()) return {};
  auto decoded = QByteArray::fromBase64Encoding(base64Image.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || decoded.decoded.isEmpty()) return {};
  return QUrl(QStringLiteral("image://avatar/") +
              QString::fromLatin1(decoded.decoded.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
}

QQuickImageResponse* AvatarImageProvider::requestImageResponse(const QString& id, const QSize& requestedSize) {
  auto bytes = QByteArray::fromBase64(id.toLatin1(), QByteArray::Base64UrlEncoding);
  auto* response = new AvatarResponse(std::move(bytes), requestedSize);
  QThreadPool::globalInstance()->start(response);
  return response;
}

}  // namespace brindamel
