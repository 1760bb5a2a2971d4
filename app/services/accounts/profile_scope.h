// Which account profile is current. Everything kept per profile (database, data key, vault
// table) follows this one process-wide value.
#pragma once

#include <QString>

namespace brindamel {

class ProfileScope final {
 public:
  ProfileScope() = delete;

  // "p0" when the process starts; not stored (the vault's opening restores the active one).
  static QString current();
  // Invalid-argument error "id de perfil inválido" for an invalid id; the current id stays.
  static void setCurrent(const QString& id);
  // "p0", or "p" followed by exactly 16 lowercase hex digits.
  static bool isValidId(const QString& id);
  // "p" + 16 lowercase hex digits from 8 secure random bytes.
  static QString newId();
  static QString nativeDbPath(const QString& id);
};

}  // namespace brindamel
