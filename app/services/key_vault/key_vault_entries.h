// Names of the key vault's own entries in its stores, shared by the vault's source files: an
// entry written under one name and read under another would be lost.
#pragma once

#include <QString>

namespace brindamel::vault_entries {

// The data-key record in the protected store (or the key file).
inline const QString kDataKey = QStringLiteral("brindamel.dk.v2");
// The backend recorded at the first successful open.
inline const QString kBackend = QStringLiteral("keyvault_backend_v2");

}  // namespace brindamel::vault_entries
