// Profile ids and the registry's text form, the JSON file stores, and the start-up trace.
#include "test_support.h"

#include "database/app_database.h"
#include "services/accounts/profile_scope.h"
#include "services/key_vault/key_vault_service.h"
#include "services/key_vault/local_file_store.h"
#include "services/key_vault/profile_registry.h"
#include "services/key_vault/secure_storage_store.h"
#include "utils/startup_trace.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QUuid>

namespace brindamel {
namespace {

using testing::await;
using testing::errorOf;

TEST(ProfileScopeTest, IdsAreP0OrSixteenLowercaseHexDigits) {
  const struct {
    const char* id;
    bool valid;
  } cases[] = {{"p0", true},           {"p0123456789abcdef", true}, {"P0", false},
               {"p1", false},          {"p0123456789abcde", false}, {"p0123456789abcdef0", false},
               {"p0123456789abcdeF", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ProfileScope::isValidId(QString::fromLatin1(c.id)), c.valid);
  }
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(ProfileScope::isValidId(ProfileScope::newId()));
  ProfileScope::setCurrent(QStringLiteral("p0"));
  EXPECT_EQ(errorOf([]() -> QCoro::Task<void> { ProfileScope::setCurrent(QStringLiteral("P0")); co_return; }()),
            QStringLiteral("id de perfil inválido"));
  EXPECT_EQ(ProfileScope::current(), QStringLiteral("p0"));
  EXPECT_EQ(ProfileScope::nativeDbPath(QStringLiteral("p0")), QStringLiteral("brindamel_vault.sqlite"));
}

TEST(ProfileRegistryTest, TextFormReadsLeniently) {
  EXPECT_EQ(ProfileRegistry::legacy().encode(), QStringLiteral("{\"v\":1,\"ativo\":\"p0\",\"perfis\":[{\"id\":\"p0\",\"c\":0}]}"));
  EXPECT_FALSE(ProfileRegistry::decode(QStringLiteral("{\"perfis\":[{\"id\":\"P0\"},{\"id\":\"p1\"}]}")).has_value());
  const auto registry = ProfileRegistry::decode(QStringLiteral(
      "{\"v\":1,\"ativo\":\"p00000000000000aa\",\"perfis\":[{\"id\":\"p0\",\"n\":\"Ana\",\"rm\":true,\"c\":5}],"
      "\"limpar\":[\"p0\",\"p1\",\"P0\",3,\"p00000000000000bb\"],\"depositos\":[{\"x\":1},2]}"));
  ASSERT_TRUE(registry.has_value());
  EXPECT_EQ(registry->activeId, QStringLiteral("p0"));  // "ativo" names no profile: the first one
  EXPECT_TRUE(registry->profiles[0].removing);
  EXPECT_EQ(registry->pendingWipe, (QStringList{QStringLiteral("p0"), QStringLiteral("p00000000000000bb")}));
  EXPECT_EQ(registry->pendingDeposits.size(), 1u);
  EXPECT_FALSE(ProfileRegistry::decode(QStringLiteral("{\"perfis\":[{\"id\":\"p0\",\"u\":\"x\"}]}")).has_value());
}

class FileStoreTest : public testing::StorageTest {
 protected:
  QString path() const { return QDir(dir()).filePath(QStringLiteral("sub/store.json")); }
  QByteArray bytes() const {
    QFile file(path());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
};

TEST_F(FileStoreTest, KeepsInsertionOrderAndReplacesTheWholeFile) {
  LocalFileStore store(QStringLiteral("sub/store.json"));
  EXPECT_FALSE(await(store.read(QStringLiteral("a"))).has_value());
  EXPECT_FALSE(QFile::exists(path()));
  await(store.remove(QStringLiteral("a")));
  EXPECT_FALSE(QFile::exists(path()));  // deleting an absent key touches no file

  // Two writes started together: both land, neither overwrites the other.
  auto first = store.write(QStringLiteral("b"), QStringLiteral("1"));
  auto second = store.write(QStringLiteral("a"), QStringLiteral("2"));
  await(std::move(first));
  await(std::move(second));
  await(store.write(QStringLiteral("b"), QStringLiteral("3")));
  EXPECT_EQ(bytes(), QByteArray("{\"b\":\"3\",\"a\":\"2\"}"));
  EXPECT_FALSE(QFile::exists(path() + QStringLiteral(".tmp")));

  LocalFileStore reread(QStringLiteral("sub/store.json"));
  EXPECT_EQ(await(reread.read(QStringLiteral("a"))), QStringLiteral("2"));
}

TEST_F(FileStoreTest, AFileThatIsNotAnObjectOfTextsFailsUntilMended) {
  QDir().mkpath(QFileInfo(path()).absolutePath());
  for (const QByteArray& content : {QByteArray("[1]"), QByteArray("{\"a\":1}")}) {
    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
    file.close();
    LocalFileStore store(QStringLiteral("sub/store.json"));
    EXPECT_NE(errorOf(store.read(QStringLiteral("a"))), QStringLiteral("<sem erro>"));
    EXPECT_NE(errorOf(store.write(QStringLiteral("a"), QStringLiteral("x"))), QStringLiteral("<sem erro>"));
    EXPECT_EQ(bytes(), content);
  }
  QFile file(path());
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.close();
  LocalFileStore empty(QStringLiteral("sub/store.json"));
  EXPECT_FALSE(await(empty.read(QStringLiteral("a"))).has_value());
}

TEST_F(FileStoreTest, VaultOverTheRealSecretServiceKeepsTheKeyOutOfFiles) {
  const QString service = QStringLiteral("brindamel-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
  const auto makeVault = [&] {
    return std::make_unique<KeyVaultService>(KeyVaultService::Dependencies{
        std::make_unique<SecureStorageStore>(service), createLocalFileStore(), createAppRegistryStore(),
        [] { return QDateTime::currentMSecsSinceEpoch(); }});
  };
  ProfileScope::setCurrent(QStringLiteral("p0"));
  auto vault = makeVault();
  EXPECT_EQ(await(vault->open()), VaultState::empty);
  ASSERT_EQ(vault->backend(), KeyBackend::keystore);
  await(vault->storeIdentity(BrindamelFFI::instance().generateIdentity()));
  EXPECT_FALSE(QFile::exists(QDir(dir()).filePath(QStringLiteral("brindamel_keystore.json"))));
  SecureStorageStore keychain(service);
  EXPECT_TRUE(await(keychain.read(QStringLiteral("brindamel.dk.v2"))).has_value());

  vault.reset();
  await(AppDatabase::closeCurrent());
  vault = makeVault();
  EXPECT_EQ(await(vault->open()), VaultState::unlocked);
  EXPECT_TRUE(await(vault->loadIdentity()).has_value());
}

QStringList captured;
void capture(QtMsgType, const QMessageLogContext&, const QString& text) { captured << text; }

TEST(StartupTraceTest, MarksStepsUntilDone) {
  StartupTrace::resetForTesting();
  const QtMessageHandler previous = qInstallMessageHandler(capture);
  StartupTrace::mark(QStringLiteral("main"));
  StartupTrace::mark(QStringLiteral("cofre: banco aberto"));
  StartupTrace::done();
  StartupTrace::mark(QStringLiteral("depois"));
  qInstallMessageHandler(previous);
  ASSERT_EQ(captured.size(), 3);
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\[Início\\] \\+0 ms \\(0 ms\\) main$")).match(captured[0]).hasMatch())
      << captured[0].toStdString();
  EXPECT_TRUE(captured[2].endsWith(QStringLiteral(" ms) chamadas; app pronto")));
}

}  // namespace
}  // namespace brindamel
