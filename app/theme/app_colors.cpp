/*
 * Picks a name's colours by hashing its code units and taking the remainder by each palette's size
 * as the index.
 */
#include "theme/app_colors.h"

namespace brindamel {

std::int32_t AppColors::_hash(const QString& name) {
  std::uint32_t h = 0;
  // The mask clears bit 31, so the signed result is never negative.
  for (QChar unit : name) h = (h * 31u + unit.unicode()) & 0x7FFFFFFFu;
  return std::int32_t(h);
}

QColor AppColors::avatarFor(const QString& name) {
  return QColor::fromRgba(kAvatarPalette[std::size_t(_hash(name)) % kAvatarPalette.size()]);
}

QColor AppColors::senderFor(const QString& name) {
  return QColor::fromRgba(kSenderPalette[std::size_t(_hash(name)) % kSenderPalette.size()]);
}

}  // namespace brindamel
