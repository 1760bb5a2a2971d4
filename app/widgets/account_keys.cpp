#include "widgets/account_keys.h"

namespace brindamel {

QString AccountKeys::shortId(const QString& id) {
  if (id.size() <= 20) return id;
  return id.left(8) + QStringLiteral(" \u2026 ") + id.right(8);
}

}  // namespace brindamel
