// AppColors: the colour a name gets for its avatar and for its sender label. The same name gets
// the same colours on every device, so the pick depends only on the name's UTF-16 code units.
#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <array>
#include <cstdint>

namespace brindamel {

class AppColors final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  static constexpr std::array<std::uint32_t, 8> kAvatarPalette = {
      0xFF2F5D9E, 0xFF3A4A63, 0xFF285E73, 0xFF4A4A6A, 0xFF34506B, 0xFF2B4A80, 0xFF4B5563, 0xFF1F6F8B};
  static constexpr std::array<std::uint32_t, 6> kSenderPalette = {
      0xFF7FB2FF, 0xFF8FD3E8, 0xFFB4A7FF, 0xFF8BE0C0, 0xFFE8C07F, 0xFFF0A3B5};

  using QObject::QObject;

  Q_INVOKABLE static QColor avatarFor(const QString& name);
  Q_INVOKABLE static QColor senderFor(const QString& name);
  // h = h * 31 + unit over the exact code units, kept to 31 bits; "" gives 0.
  static std::int32_t _hash(const QString& name);
};

}  // namespace brindamel
