// ContactIds: the short form of an account id that account rows show.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

class ContactIds final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  // Ids of 20 characters or fewer unchanged; longer ones as their first 8 characters, " … " and
  // their last 8.
  Q_INVOKABLE static QString shortId(const QString& id);
};

}  // namespace brindamel
