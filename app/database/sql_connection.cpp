/*
 * Turns sqlite3 calls into objects that release their handles and throw SqlError when a call is
 * refused. A statement is prepared in its constructor, then bound, stepped and read by column;
 * SqlConnection uses such short-lived statements for its own queries and sqlite3_exec for plain
 * SQL. Statements borrow the connection's handle, so they must be destroyed before it:
 * sqlite3_close refuses to close while one is still open.
 */
#include "database/sql_connection.h"

#include <QByteArray>

namespace brindamel {

// Call it straight after the failure: sqlite3_errmsg describes the connection's latest call, and
// another one in between may replace the text.
void throwSqlError(sqlite3* db, int code) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  throw SqlError(code, message != nullptr ? message : "SQLite error");
}

// The null tail argument means that SQL after the first statement is ignored. When preparing
// fails, SQLite leaves _stmt null, so nothing leaks although the destructor does not run.
SqlStatement::SqlStatement(sqlite3* db, const std::string& sql) : _db(db) {
  const int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &_stmt, nullptr);
  if (rc != SQLITE_OK) throwSqlError(db, rc);
}

SqlStatement::~SqlStatement() { sqlite3_finalize(_stmt); }

void SqlStatement::bind(int index, const SqlValue& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::monostate>(value)) {
    rc = sqlite3_bind_null(_stmt, index);
  } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(_stmt, index, *number);
  } else {
    const QByteArray utf8 = std::get<QString>(value).toUtf8();
    // SQLITE_TRANSIENT makes SQLite take its own copy, needed because utf8 is destroyed at the end
    // of this branch.
    rc = sqlite3_bind_text(_stmt, index, utf8.constData(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) throwSqlError(_db, rc);
}

// A view with a null data pointer binds SQL NULL, not an empty text.
void SqlStatement::bindUtf8(int index, QByteArrayView utf8) {
  const int rc = sqlite3_bind_text64(_stmt, index, utf8.data(), static_cast<sqlite3_uint64>(utf8.size()), SQLITE_STATIC,
                                     SQLITE_UTF8);
  if (rc != SQLITE_OK) throwSqlError(_db, rc);
}

// Shifts from the vector's 0-based positions to SQLite's 1-based ones: values[0] goes to parameter
// 1.
void SqlStatement::bindAll(const std::vector<SqlValue>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
}

bool SqlStatement::step() {
  const int rc = sqlite3_step(_stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throwSqlError(_db, rc);
}

void SqlStatement::run() {
  while (step()) {
  }
}

// The flag, not an empty list, records that names were read, since a statement may have no
// columns. Names compare exactly, and the first of two equal names wins.
int SqlStatement::columnIndex(std::string_view name) const {
  if (!_namesRead) {
    const int count = sqlite3_column_count(_stmt);
    _columnNames.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const char* columnName = sqlite3_column_name(_stmt, i);
      _columnNames.emplace_back(columnName != nullptr ? columnName : "");
    }
    _namesRead = true;
  }
  for (std::size_t i = 0; i < _columnNames.size(); ++i) {
    if (_columnNames[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// Ask this before reading the column as text: after a conversion SQLite no longer defines the
// reported type.
bool SqlStatement::isNull(int column) const { return sqlite3_column_type(_stmt, column) == SQLITE_NULL; }

std::int64_t SqlStatement::integer(int column) const { return sqlite3_column_int64(_stmt, column); }

QString SqlStatement::text(int column) const {
  // The text is fetched before its size, because the fetch may convert the value and the byte
  // count must be that of the UTF-8 form. SQL NULL yields a null QString.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, column));
  const int size = sqlite3_column_bytes(_stmt, column);
  return QString::fromUtf8(data, size);
}

QByteArray SqlStatement::utf8(int column) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, column));
  const int size = sqlite3_column_bytes(_stmt, column);
  // Copies the bytes, since SQLite's pointer dies at the next step.
  return QByteArray(data, size);
}

SqlConnection::SqlConnection(const QString& path) {
  const QByteArray utf8 = path.toUtf8();
  const int rc = sqlite3_open_v2(utf8.constData(), &_db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = _db != nullptr ? sqlite3_errmsg(_db) : sqlite3_errstr(rc);
    // SQLite usually hands out a handle even when opening fails, and the destructor will not run
    // for a throwing constructor. The message is copied first because it belongs to the handle.
    sqlite3_close(_db);
    _db = nullptr;
    throw SqlError(rc, message);
  }
  // From here SqlError codes may be extended ones: a primary key conflict is 1555, whose low byte
  // is the plain constraint code 19. Mask with 0xFF to compare with primary codes.
  sqlite3_extended_result_codes(_db, 1);
}

SqlConnection::~SqlConnection() { sqlite3_close(_db); }

// Accepts several statements in one string and stops at the first failure. The error text is
// allocated by SQLite, so it is copied and then freed.
void SqlConnection::exec(const std::string& sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    const std::string message = error != nullptr ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw SqlError(rc, message);
  }
}

int SqlConnection::execute(const std::string& sql, const std::vector<SqlValue>& params) {
  SqlStatement statement(_db, sql);
  statement.bindAll(params);
  statement.run();
  // Meaningful after INSERT, UPDATE or DELETE; other statements leave SQLite's earlier count in
  // place.
  return sqlite3_changes(_db);
}

std::int64_t SqlConnection::userVersion() {
  SqlStatement statement(_db, "PRAGMA user_version;");
  return statement.step() ? statement.integer(0) : 0;
}

void SqlConnection::setUserVersion(std::int64_t version) {
  // A pragma takes no bound parameter; the value is our own integer, never outside input.
  exec("PRAGMA user_version = " + std::to_string(version) + ";");
}

}  // namespace brindamel
