// A thin RAII layer over the sqlite3 C API: one connection, prepared statements, bound values.
#pragma once

#include <sqlite3.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brindamel {

// SQLite refused a statement (or the file could not be opened); what() carries SQLite's text.
class SqlError : public std::runtime_error {
 public:
  SqlError(int code, const std::string& message) : std::runtime_error(message), _code(code) {}
  int code() const { return _code; }

 private:
  int _code;
};

// One value bound to or read from a statement. Nothing is ever stored as an SQL BLOB.
using SqlValue = std::variant<std::monostate, std::int64_t, QString>;

class SqlStatement final {
 public:
  SqlStatement(sqlite3* db, const std::string& sql);
  ~SqlStatement();
  SqlStatement(const SqlStatement&) = delete;
  SqlStatement& operator=(const SqlStatement&) = delete;

  // Parameters count from 1, as in SQLite.
  void bind(int index, const SqlValue& value);
  void bindAll(const std::vector<SqlValue>& values);
  // Binds UTF-8 text as it is, without a copy: `utf8` must stay alive until the statement ends.
  void bindUtf8(int index, QByteArrayView utf8);
  // Steps once; true while a row is ready.
  bool step();
  // Runs to completion, ignoring rows.
  void run();

  int columnIndex(std::string_view name) const;  // -1 when the result has no such column
  bool isNull(int column) const;
  std::int64_t integer(int column) const;
  QString text(int column) const;
  QByteArray utf8(int column) const;  // the column's UTF-8 bytes, without decoding them

 private:
  sqlite3* _db;
  sqlite3_stmt* _stmt = nullptr;
  // The result's column names, read once: rows are read by name, and asking SQLite for every
  // name of every row made wide reads (the start-up load) spend most of their time there.
  mutable std::vector<std::string> _columnNames;
  mutable bool _namesRead = false;
};

class SqlConnection final {
 public:
  // Opens (creating when missing) the database file; throws SqlError on failure.
  explicit SqlConnection(const QString& path);
  ~SqlConnection();
  SqlConnection(const SqlConnection&) = delete;
  SqlConnection& operator=(const SqlConnection&) = delete;

  sqlite3* handle() const { return _db; }
  void exec(const std::string& sql);
  // Runs one statement with bound parameters; returns the number of changed rows.
  int execute(const std::string& sql, const std::vector<SqlValue>& params = {});
  std::int64_t userVersion();
  void setUserVersion(std::int64_t version);

 private:
  sqlite3* _db = nullptr;
};

[[noreturn]] void throwSqlError(sqlite3* db, int code);

}  // namespace brindamel
