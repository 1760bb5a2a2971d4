// BidiText: outside texts (names, previews, changelogs, errors) are shown isolated, so that a
// right-to-left run inside one cannot reorder the text around it. Only for display: stored and
// compared texts stay as they came.
#pragma once

#include <QJSEngine>
#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

class BidiText final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  // FIRST STRONG ISOLATE ... POP DIRECTIONAL ISOLATE around the text; "" stays "".
  Q_INVOKABLE static QString isolate(const QString& text) {
    if (text.isEmpty()) return text;
    return QChar(0x2068) + text + QChar(0x2069);
  }
};

}  // namespace brindamel
