// NativeMediaChannel: the native media service behind the in-app camera and the video player,
// reached by method name with a map of arguments, as the screens expect of it. Values are those
// a QVariant carries: maps with string keys, strings, booleans, integers, doubles, byte arrays.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <stdexcept>

namespace brindamel {

// A failed call; what() is a Brazilian Portuguese text (UTF-8) the screens may show after their
// own prefix.
class NativeMediaError : public std::runtime_error {
 public:
  explicit NativeMediaError(const QString& message) : std::runtime_error(message.toStdString()) {}

  QString text() const { return QString::fromUtf8(what()); }
};

class NativeMediaChannel {
 public:
  virtual ~NativeMediaChannel() = default;

  // Runs `method` with `arguments` and gives its reply: an invalid QVariant for a null reply.
  // Throws NativeMediaError for an unknown method, bad arguments or a failure of the service.
  virtual QCoro::Task<QVariant> invoke(QString method, QVariantMap arguments) = 0;
};

// A program without a native media service: every call fails, so the camera shows its start
// error and the player its failure view.
class NullNativeMedia final : public NativeMediaChannel {
 public:
  QCoro::Task<QVariant> invoke(QString method, QVariantMap arguments) override;
};

}  // namespace brindamel
