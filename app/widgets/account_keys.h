// AccountKeys: account keys as the screens show them.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

class AccountKeys final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  // The key unchanged up to 20 characters; longer ones as their first 8 characters, " … " and
  // their last 8 (a 64-character key becomes 19 characters).
  Q_INVOKABLE static QString shortId(const QString& id);
};

}  // namespace brindamel
