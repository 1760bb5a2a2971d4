// Where each profile's database file lies, the connection to it, and deleting its files.
#pragma once

#include "database/database_worker.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

namespace brindamel {

// "brindamel_vault.sqlite" for "p0", else "perfis/<id>/vault.sqlite", relative to the
// application storage directory.
QString nativeDbPath(const QString& profileId);
QString databaseFile(const QString& profileId);

// A connection whose opening has begun: the file's folder exists; statements wait for it.
std::unique_ptr<DatabaseWorker> connectProfileDatabase(const QString& profileId);

// Deletes the file with its "-wal", "-shm" and "-journal" companions, and for a profile other
// than "p0" its folder. Returns the paths that could not be deleted (empty when all went).
QCoro::Task<QStringList> deleteDatabaseFiles(QString profileId);
// "p0"'s files and the whole "perfis" folder. Returns what remains, as above.
QCoro::Task<QStringList> deleteAllDatabaseFiles();

}  // namespace brindamel
