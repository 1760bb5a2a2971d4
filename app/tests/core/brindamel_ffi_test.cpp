#include "core/brindamel_ffi.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace brindamel {
namespace {

// Each variant is a directory holding a library of the same file name, so "full" leads to
// full/libbrindamel_core.so under FAKE_CORE_DIR. That macro must be a string literal, since it is
// joined to the slash at compile time.
QString fakeLibrary(const char* variant) {
  return QDir(QStringLiteral(FAKE_CORE_DIR "/") + QString::fromLatin1(variant))
      .filePath(QStringLiteral("libbrindamel_core.so"));
}

// Result texts the stand-in library handed out and did not get back.
int liveResults(const QString& path) {
  // RTLD_NOLOAD finds the copy already in the process and never loads a new one, whose fresh
  // counter would read 0 and prove nothing. The bridge must therefore still be open when this is
  // called; otherwise the answer is -1, as it is when the counter function is missing.
  void* handle = dlopen(path.toLocal8Bit().constData(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return -1;
  auto count = reinterpret_cast<int (*)()>(dlsym(handle, "fake_live_results"));
  const int live = count ? count() : -1;
  dlclose(handle);
  return live;
}

// Catches only the named error type; any other exception goes on to the test framework and fails
// the test. The value fn returns is dropped, and the marker text makes a call that did not throw
// differ from the expected message.
template <typename Error, typename Fn>
QString errorOf(Fn fn) {
  try {
    fn();
  } catch (const Error& error) {
    return error.message();
  }
  return QStringLiteral("<no error>");
}

TEST(BrindamelFFI, LoadsTheLibraryBesideTheProgram) {
  BrindamelFFI& ffi = BrindamelFFI::instance();
  ASSERT_TRUE(ffi.isAvailable()) << ffi.loadError().value_or(QString()).toStdString();
  EXPECT_FALSE(ffi.loadError().has_value());
  EXPECT_EQ(QFileInfo(ffi.libraryPath()).absolutePath(),
            QFileInfo(QCoreApplication::applicationFilePath()).absolutePath());
  EXPECT_EQ(&BrindamelFFI::instance(), &ffi);
}

TEST(BrindamelFFI, CallsTheRealLibrary) {
  BrindamelFFI& ffi = BrindamelFFI::instance();
  ASSERT_TRUE(ffi.isAvailable());

  const BrindamelIdentityData identity = ffi.generateIdentity();
  EXPECT_EQ(identity.publicId.size(), 64);
  // The seed is given in upper case to show that the case of its hex digits does not change the
  // identity derived from it.
  const auto imported = ffi.importIdentity(identity.secretSeedHex.toUpper());
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->publicId, identity.publicId);
  EXPECT_EQ(imported->x25519SecretHex, identity.x25519SecretHex);

  const QString text = QStringLiteral("olá, mundo 🌍");
  const auto signature = ffi.signMessage(identity.secretSeedHex, text);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(ffi.verifySignature(identity.publicId, text, *signature));
  EXPECT_FALSE(ffi.verifySignature(identity.publicId, text + u'!', *signature));
  EXPECT_FALSE(ffi.verifySignature(QStringLiteral("zz"), text, *signature));  // malformed: false

  const auto sealed = ffi.encrypt(identity.x25519PublicHex, text);
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->startsWith(u"c1."));
  EXPECT_EQ(ffi.decrypt(identity.x25519SecretHex, *sealed), text);

  const QString phrase = ffi.seedToMnemonic(identity.secretSeedHex);
  EXPECT_EQ(phrase.split(u' ').size(), 32);
  EXPECT_EQ(ffi.mnemonicToSeed(phrase), identity.secretSeedHex);
  // A wrong phrase gives an empty optional, not an exception, unlike a failure in the opposite
  // direction, seedToMnemonic.
  EXPECT_EQ(ffi.mnemonicToSeed(QStringLiteral("palavras erradas")), std::nullopt);

  const auto keypair = ffi.generateX25519Keypair();
  EXPECT_TRUE(keypair.contains("secret_hex") && keypair.contains("public_hex"));
}

TEST(BrindamelFFI, RefusesWhatCannotCrossAsACString) {
  BrindamelFFI& ffi = BrindamelFFI::instance();
  const BrindamelIdentityData identity = ffi.generateIdentity();
  // A cut-short plaintext would be sealed without a word; nothing is sealed instead.
  QString withNul = QStringLiteral("antes");
  // As a C string the text would end at this character, leaving "antes" and losing "depois".
  withNul += QChar(u'\0');
  withNul += QStringLiteral("depois");
  EXPECT_EQ(ffi.encrypt(identity.x25519PublicHex, withNul), std::nullopt);
  EXPECT_FALSE(ffi.verifySignature(identity.publicId, withNul, QString(128, u'0')));
}

TEST(BrindamelFFI, NullPhraseAndSafetyNumbersAreErrorsNotEmptyTexts) {
  BrindamelFFI& ffi = BrindamelFFI::instance();
  EXPECT_EQ(errorOf<WrongStateError>([&] { ffi.seedToMnemonic(QStringLiteral("zz")); }),
            QStringLiteral("Falha ao gerar a frase de recuperação"));
  // One malformed key is enough: "00" is too short, while the second has the full 64 digits.
  EXPECT_EQ(errorOf<WrongStateError>(
                [&] { ffi.computeSafetyNumbers(QStringLiteral("00"), QString(64, u'1')); }),
            QStringLiteral("Falha ao calcular os números de segurança"));
}

TEST(BrindamelFFI, LocksAndUnlocksTheVaultOnAWorker) {
  BrindamelFFI& ffi = BrindamelFFI::instance();
  const QString secret(64, u'7');
  // waitFor runs the event loop until the worker's answer is in. The vault is then opened by both
  // the direct and the asynchronous call, which must agree.
  const auto vault = QCoro::waitFor(ffi.lockVaultAsync(secret, QStringLiteral("1234")));
  ASSERT_TRUE(vault);
  EXPECT_EQ(ffi.unlockVault(*vault, QStringLiteral("1234")), secret);
  EXPECT_EQ(QCoro::waitFor(ffi.unlockVaultAsync(*vault, QStringLiteral("1234"))), secret);
  // A wrong code and a malformed secret both end as an empty optional, so callers of the
  // asynchronous forms need no catch for them.
  EXPECT_EQ(QCoro::waitFor(ffi.unlockVaultAsync(*vault, QStringLiteral("4321"))), std::nullopt);
  EXPECT_EQ(QCoro::waitFor(ffi.lockVaultAsync(QStringLiteral("zz"), QStringLiteral("1234"))), std::nullopt);
}

TEST(BrindamelFFI, SymmetricEnvelopesOverUtf8BytesMatchTheTextForm) {
  BrindamelFFI& ffi = BrindamelFFI::instance();
  const QString key(64, u'3');
  const QByteArray text = QStringLiteral("olá 🌍").toUtf8();
  const auto envelope = ffi.encryptSymmetricUtf8(key, text);
  ASSERT_TRUE(envelope);
  EXPECT_TRUE(envelope->startsWith("c1."));
  // Each form opens what the other sealed, so the two can be mixed freely on the same key.
  EXPECT_EQ(ffi.decryptSymmetric(key, QString::fromLatin1(*envelope)), QStringLiteral("olá 🌍"));
  const auto fromText = ffi.encryptSymmetric(key, QStringLiteral("olá 🌍"));
  ASSERT_TRUE(fromText);
  EXPECT_EQ(ffi.decryptSymmetricUtf8(key, fromText->toLatin1()), text);
  // The explicit length of 3 keeps the zero byte inside the array; without it the array would stop
  // after "a" and the refusal would go untested.
  EXPECT_EQ(ffi.encryptSymmetricUtf8(key, QByteArray("a\0b", 3)), std::nullopt);
  EXPECT_EQ(ffi.decryptSymmetricUtf8(QString(64, u'4'), *envelope), std::nullopt);
}

TEST(BrindamelFFI, MissingLibraryLeavesAnUnavailableBridge) {
  const QString path = QDir::temp().filePath(QStringLiteral("nao-existe/libbrindamel_core.so"));
  const auto ffi = BrindamelFFI::openForTesting(path);
  EXPECT_FALSE(ffi->isAvailable());
  ASSERT_TRUE(ffi->loadError().has_value());
  EXPECT_TRUE(ffi->loadError()->contains(path));
  const QString expected = QStringLiteral("Biblioteca criptográfica nativa indisponível: ") +
                           *ffi->loadError();
  EXPECT_EQ(errorOf<WrongStateError>([&] { ffi->encrypt(QString(64, u'1'), QStringLiteral("x")); }),
            expected);
  // Verification answers false for malformed input, but throws when there is no library, so that a
  // missing library is not taken for a bad signature.
  EXPECT_EQ(errorOf<WrongStateError>([&] { ffi->verifySignature({}, {}, {}); }), expected);
}

TEST(BrindamelFFI, LibraryWithoutAFrameFunctionIsRefused) {
  const struct {
    const char* variant;
    const char* missing;
  } cases[] = {{"no_seal", "brindamel_ptt_seal_frame"}, {"no_open", "brindamel_ptt_open_frame"}};
  // Each variant lacks one function, and the load error has to name it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    const auto ffi = BrindamelFFI::openForTesting(fakeLibrary(c.variant));
    EXPECT_FALSE(ffi->isAvailable());
    EXPECT_TRUE(ffi->loadError().value_or(QString()).contains(QString::fromLatin1(c.missing)));
  }
  // The complete stand-in has no hybrid functions and still loads.
  EXPECT_TRUE(BrindamelFFI::openForTesting(fakeLibrary("full"))->isAvailable());
}

TEST(BrindamelFFI, EveryResultGoesBackToTheLibraryOnEveryPath) {
  const QString path = fakeLibrary("full");
  const auto ffi = BrindamelFFI::openForTesting(path);
  ASSERT_TRUE(ffi->isAvailable());
  const QString key(64, u'a');

  EXPECT_EQ(ffi->decrypt(key, QStringLiteral("olá 🌍")), QStringLiteral("olá 🌍"));
  EXPECT_EQ(liveResults(path), 0);

  EXPECT_EQ(errorOf<WrongStateError>([&] { ffi->generateX25519Keypair(); }),
            QStringLiteral("Falha ao gerar par X25519"));
  EXPECT_THROW(ffi->generateIdentity(), WrongStateError);
  EXPECT_THROW(ffi->seedToMnemonic(key), WrongStateError);
  EXPECT_THROW(ffi->computeSafetyNumbers(key, key), WrongStateError);
  // For this call NULL is an ordinary answer and becomes an empty optional.
  EXPECT_EQ(ffi->mnemonicToSeed(QStringLiteral("x")), std::nullopt);
  // Answers that fail to decode: not UTF-8, not an object, an identity missing a text.
  EXPECT_THROW(ffi->encrypt(key, QStringLiteral("x")), InvalidArgumentError);
  EXPECT_THROW(ffi->ratchetEncrypt(QStringLiteral("{}"), QStringLiteral("x")), InvalidArgumentError);
  EXPECT_THROW(ffi->importIdentity(key), InvalidArgumentError);
  // The three calls above each received a text and then threw while decoding it. A text not given
  // back during the throw would leave the count above 0.
  EXPECT_EQ(liveResults(path), 0);

  EXPECT_TRUE(ffi->verifySignature(key, QStringLiteral("m"), QStringLiteral("ok")));
  EXPECT_FALSE(ffi->verifySignature(key, QStringLiteral("m"), QStringLiteral("no")));
}

}  // namespace
}  // namespace brindamel
