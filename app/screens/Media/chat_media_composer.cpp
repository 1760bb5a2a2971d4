#include "chat_media_composer.h"

#include <QVariantMap>

namespace brindamel {

QVariantMap ChatMediaComposerResult::toVariant() const {
  return {{QStringLiteral("bytes"), bytes},
          {QStringLiteral("caption"), caption},
          {QStringLiteral("viewOnce"), viewOnce},
          {QStringLiteral("durationSeconds"),
           durationSeconds ? QVariant(*durationSeconds) : QVariant::fromValue(nullptr)}};
}

std::optional<ChatMediaComposerResult> ChatMediaComposerResult::fromVariant(const QVariant& value) {
  if (value.typeId() != QMetaType::QVariantMap) return std::nullopt;
  const QVariantMap map = value.toMap();
  if (!map.contains(QStringLiteral("bytes"))) return std::nullopt;
  ChatMediaComposerResult result;
  result.bytes = map.value(QStringLiteral("bytes")).toByteArray();
  result.caption = map.value(QStringLiteral("caption")).toString();
  result.viewOnce = map.value(QStringLiteral("viewOnce")).toBool();
  const QVariant duration = map.value(QStringLiteral("durationSeconds"));
  if (duration.isValid() && !duration.isNull() && duration.typeId() != QMetaType::Nullptr) {
    result.durationSeconds = duration.toInt();
  }
  return result;
}

}  // namespace brindamel
