// The application's own folder for temporary files: "brindamel-tmp" inside the storage
// directory, readable by the owner only. Nothing else writes there, so clearing it never
// touches another program's files or those of another running copy's storage directory.
#pragma once

#include <QString>

namespace brindamel {

// Creates the folder when missing and restricts it to the owner. Raises std::runtime_error
// when it cannot be created.
QString appTempDir();

// Deletes the plain files at the top level of appTempDir() (folders stay). Returns the paths
// that could not be deleted; a folder that cannot be listed counts as nothing left.
QStringList cleanAppTempDir();

}  // namespace brindamel
