// The application's error kinds. Every failure a user may see carries a Brazilian Portuguese
// message; the UI shows message() as it is.
#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace brindamel {

// Base of every error the application raises on purpose. Catch it at the boundary that shows
// errors to the user (a view-model), never deeper.
class BrindamelError : public std::exception {
public:
  explicit BrindamelError(QString message)
      : _message(std::move(message)), _utf8(_message.toUtf8()) {}

  const QString& message() const noexcept { return _message; }
  const char* what() const noexcept override { return _utf8.constData(); }

private:
  QString _message;
  QByteArray _utf8;
};

// A call that the present state does not allow, or a native step that failed
// ("Cofre bloqueado", "Falha ao assinar a lista de dispositivos").
class WrongStateError : public BrindamelError {
public:
  using BrindamelError::BrindamelError;
};

// An argument the caller should not have passed ("PIN deve ter de 4 a 8 dígitos"). Also raised
// by the readers of protocol records for a missing or mistyped value.
class InvalidArgumentError : public BrindamelError {
public:
  using BrindamelError::BrindamelError;
};

}  // namespace brindamel
