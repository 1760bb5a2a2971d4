// The application storage directory: every file the application keeps lies in it.
#pragma once

#include <QString>

namespace brindamel {

// Resolves the directory once per process: the platform's application-data location, or
// "<temp>/brindamel_data" when the platform gives none; created with its parents when missing.
// A directory that cannot be created fails this call and every later one the same way.
// Resolution is synchronous and cached, so concurrent callers share one result.
QString appStorageDirectory();

// Points the directory somewhere else (a test's temporary folder) and forgets the resolution.
void setAppStorageDirectoryForTesting(const QString& path);

}  // namespace brindamel
