// Schema creation and the step upgrades, checked against the file SQLite actually holds.
#include "test_support.h"

#include "core/errors.h"
#include "database/app_database.h"
#include "database/connection/profile_files.h"
#include "database/schema.h"
#include "database/sql_connection.h"

#include <QDir>
#include <QFile>

#include <map>
#include <set>

namespace brindamel {
namespace {

using testing::await;
using testing::errorOf;

// Builds SQLite files in the test directory, from the schema code or from a SQL script, and checks
// what ends up on disk. A file is opened through DatabaseWorker, which creates or upgrades it, and
// is then read back over a separate SqlConnection. layoutOf reduces sqlite_master to a Layout, so
// two files can be compared by their column definitions and index names whatever the column order.
// The tests of refused, failed or needless upgrades compare the raw bytes before and after
// instead, so they let go of the file before reading it.
struct Layout {
  // table -> set of column definitions as written in sqlite_master (order-free)
  std::map<std::string, std::set<std::string>> columns;
  std::set<std::string> indexes;
  bool operator==(const Layout&) const = default;
};

// Splits the column list of a CREATE TABLE text at its top-level commas.
std::set<std::string> columnDefinitions(const std::string& createSql) {
  // The first '(' and the last ')' bound the column list, so parentheses nested inside it, as in a
  // CHECK, stay part of the body.
  const auto open = createSql.find('(');
  const std::string body = createSql.substr(open + 1, createSql.rfind(')') - open - 1);
  std::set<std::string> out;
  int depth = 0;
  std::string current;
  for (char c : body) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    // Commas inside parentheses do not split: "a INTEGER CHECK (a IN (0, 1)), b TEXT" gives two
    // entries, because the comma after the 0 stands at depth 2.
    if (c == ',' && depth == 0) {
      out.insert(current.substr(current.find_first_not_of(' ')));
      current.clear();
    } else {
      current += c;
    }
  }
  // No comma follows the last definition, so it is still in current when the loop ends.
  out.insert(current.substr(current.find_first_not_of(' ')));
  return out;
}

Layout layoutOf(const QString& path) {
  SqlConnection db(path);
  Layout layout;
  // Leaves out SQLite's own objects, such as automatic indexes, which have no SQL text to split.
  SqlStatement rows(db.handle(), "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
  while (rows.step()) {
    const std::string type = rows.text(0).toStdString();
    if (type == "table") layout.columns[rows.text(1).toStdString()] = columnDefinitions(rows.text(2).toStdString());
    if (type == "index") layout.indexes.insert(rows.text(1).toStdString());
  }
  return layout;
}

void runScript(const QString& path, const QString& fixture) {
  QFile file(QStringLiteral(STORAGE_FIXTURES "/") + fixture);
  // ASSERT_TRUE returns from the function it stands in, so this helper has to return void.
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  SqlConnection db(path);
  db.exec(file.readAll().toStdString());
}

// Opens the file through the database thread, as the application does.
void openThroughWorker(const QString& path) {
  DatabaseWorker worker(path);
  // An empty job is enough: awaiting it brings the file to the current version and raises any
  // error met on the way.
  await(worker.run([](SqlConnection&) {}));
}

QByteArray bytesOf(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class SchemaTest : public testing::StorageTest {
 protected:
  QString file(const char* name) const { return QDir(dir()).filePath(QLatin1String(name)); }
};

TEST_F(SchemaTest, NewFileGetsVersionSevenWithAllEntities) {
  openThroughWorker(file("new.sqlite"));
  const Layout layout = layoutOf(file("new.sqlite"));
  EXPECT_EQ(layout.columns.size(), 6u);
  EXPECT_EQ(layout.columns.at("messages_table").size(), 18u);  // 17 columns + the key constraint
  EXPECT_EQ(layout.indexes, (std::set<std::string>{"idx_messages_conv_time", "idx_seen_nonces_expires"}));
  SqlConnection db(file("new.sqlite"));
  EXPECT_EQ(db.userVersion(), 7);
}

TEST_F(SchemaTest, VersionOneUpgradedThroughEveryStepMatchesAFreshSchema) {
  openThroughWorker(file("fresh.sqlite"));
  runScript(file("old.sqlite"), QStringLiteral("version1.sql"));
  openThroughWorker(file("old.sqlite"));

  Layout upgraded = layoutOf(file("old.sqlite"));
  Layout fresh = layoutOf(file("fresh.sqlite"));
  // ALTER TABLE appends new columns at the end, so an upgraded table may order them differently
  // from a fresh one; the sets in Layout ignore that.
  EXPECT_EQ(upgraded, fresh);

  SqlConnection db(file("old.sqlite"));
  EXPECT_EQ(db.userVersion(), 7);
  // The row was there before the upgrade, so it shows what old messages hold in these columns: 0
  // in the two flags, NULL in the other two.
  SqlStatement row(db.handle(), "SELECT is_opened, has_media, expires_in_seconds, sender_avatar FROM messages_table");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.integer(0), 0);
  EXPECT_EQ(row.integer(1), 0);
  EXPECT_TRUE(row.isNull(2));
  EXPECT_TRUE(row.isNull(3));
}

TEST_F(SchemaTest, EachStartingVersionRunsOnlyItsLaterSteps) {
  // The argument is the version the file has now. From 6 only the step to 7 is left, with two
  // statements; from 7 nothing is.
  EXPECT_EQ(schema::upgradeStatements(6),
            (std::vector<std::string>{schema::messagesTable().addColumnStatement("has_media"),
                                      schema::messageMediaTable().createStatement()}));
  EXPECT_EQ(schema::upgradeStatements(1).size(), 11u);
  EXPECT_TRUE(schema::upgradeStatements(7).empty());
}

TEST_F(SchemaTest, CurrentVersionIsLeftByteForByte) {
  openThroughWorker(file("db.sqlite"));
  const QByteArray before = bytesOf(file("db.sqlite"));
  openThroughWorker(file("db.sqlite"));
  // Comparing bytes covers the header too, where user_version is kept, so a rewrite of the file's
  // contents cannot hide behind an equal schema.
  EXPECT_EQ(bytesOf(file("db.sqlite")), before);
}

TEST_F(SchemaTest, FailedUpgradeLeavesTheFileAsItWas) {
  // A version-2 file that already holds the index the version-4 step creates: the version-3
  // step succeeds, then the version-4 step fails, and neither may stay.
  runScript(file("v2.sqlite"), QStringLiteral("version1.sql"));
  {
    // The inner block closes this connection before the bytes are read and the worker opens the
    // file. The table comes first because the index needs it.
    SqlConnection db(file("v2.sqlite"));
    db.exec(schema::seenNoncesTable().createStatement());
    db.exec(std::string(schema::kIdxSeenNoncesExpires));
    db.exec("PRAGMA user_version = 2;");
  }
  const QByteArray before = bytesOf(file("v2.sqlite"));
  DatabaseWorker worker(file("v2.sqlite"));
  EXPECT_NE(errorOf(worker.run([](SqlConnection&) {})), QStringLiteral("<sem erro>"));
  // Awaited so that the worker is done with the file before its bytes are compared.
  await(worker.close());
  EXPECT_EQ(bytesOf(file("v2.sqlite")), before);
}

TEST_F(SchemaTest, NewerDatabaseIsRefusedUntouched) {
  {
    SqlConnection db(file("future.sqlite"));
    // 9 is above the current version 7, so no upgrade step applies and the open has to fail.
    db.exec("CREATE TABLE t (x INTEGER); PRAGMA user_version = 9;");
  }
  const QByteArray before = bytesOf(file("future.sqlite"));
  DatabaseWorker worker(file("future.sqlite"));
  EXPECT_EQ(errorOf(worker.run([](SqlConnection&) {})),
            QStringLiteral("Este banco de dados foi criado por uma versão mais nova do aplicativo."));
  await(worker.close());
  EXPECT_EQ(bytesOf(file("future.sqlite")), before);
}

TEST_F(SchemaTest, BooleanColumnsRefuseValuesOtherThanZeroAndOne) {
  openThroughWorker(file("db.sqlite"));
  SqlConnection db(file("db.sqlite"));
  // The other seven columns get ordinary values, so is_kicked = 2 is the one the constraint has to
  // reject.
  EXPECT_THROW(db.execute("INSERT INTO groups_table (id, name, group_key_hex, creator_pubkey, members_json, "
                          "admins_json, is_kicked, created_at) VALUES ('g', 'n', 'k', 'c', '[]', '[]', 2, 0)"),
               SqlError);
}

}  // namespace
}  // namespace brindamel
