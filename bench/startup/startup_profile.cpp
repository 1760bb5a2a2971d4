// startup_profile [conversations [messages each]]: writes the profile the start-up benchmark
// opens. One account with 1,000 contacts and 100 messages in each conversation (100,000 in
// all) unless told otherwise, stored the way the
// application stores them: the vault, the account manager's service and its contact and
// message saves, into the data folder that HOME (and the XDG folders) name. The folder must not
// hold a profile yet.
//
// startup_profile --measure: opens that profile as the program does (vault, storage, the
// account's start-up load) without any window, and prints the live heap the loaded account
// holds, per message in memory, with the time the load took.
#include "brindamel_build_config.h"

#include "core/brindamel_ffi.h"
#include "models/contact.h"
#include "models/message.h"
#include "services/accounts/account_manager.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/key_vault/key_vault_service.h"
#include "services/storage_service.h"
#include "utils/local_id.h"
#include "utils/storage_dir.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>

#include <chrono>
#include <cstddef>
#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator statistics (its header is not always installed).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brindamel {
namespace {


QString contactKey(int index) {
  return QString::fromLatin1(
      QCryptographicHash::hash(QByteArray("contato-") + QByteArray::number(index), QCryptographicHash::Sha256).toHex());
}

void say(const QString& line) {
  std::fprintf(stderr, "%s\n", line.toUtf8().constData());
}

QCoro::Task<int> generate(int conversations, int messagesEach) {
  KeyVaultService& vault = KeyVaultService::instance();
  if (co_await vault.open() != VaultState::empty) {
    say(QStringLiteral("startup_profile: a pasta de dados já tem uma conta: ") + appStorageDirectory());
    co_return 1;
  }
  co_await StorageService::instance().init();
  co_await vault.storeIdentity(BrindamelFFI::instance().generateIdentity());

  AccountManager& accounts = AccountManager::instance();
  BrindamelService& service = accounts.startSession();
  QElapsedTimer waited;
  waited.start();
  while (!service.isReady) {
    if (service.loadError || waited.elapsed() > 60'000) {
      say(QStringLiteral("startup_profile: a conta não terminou de carregar"));
      co_return 1;
    }
    co_await QCoro::sleepFor(std::chrono::milliseconds(20));
  }

  const QString me = service.accountKey();
  const qint64 start = QDateTime::currentMSecsSinceEpoch() - qint64(conversations) * messagesEach * 60'000;
  qint64 at = start;
  for (int c = 0; c < conversations; ++c) {
    const QString key = contactKey(c);
    Contact contact = Contact::withKey(key);
    contact.applyProfile(std::nullopt, QStringLiteral("Contato %1").arg(c + 1), at);
    service.contactsByKey.insert(key, contact);
    service.persistence()._ensureContactConversation(contact);
    Conversation& conversation = service.conversationsByKey[key];
    for (int m = 0; m < messagesEach; ++m) {
      const bool mine = m % 2 == 0;
      at += 60'000;
      conversation.messages.emplace_back(newLocalId(u"msg"), mine ? me : key, mine ? key : me,
                                         QStringLiteral("Mensagem %1 da conversa %2: até amanhã, combinado?")
                                             .arg(m + 1)
                                             .arg(c + 1),
                                         fromMillis(at), mine, mine ? MessageStatus::read : MessageStatus::delivered);
    }
  }
  co_await service.persistence()._saveContacts();
  if (!co_await service.persistence()._saveMessages()) {
    say(QStringLiteral("startup_profile: as mensagens não foram gravadas"));
    co_return 1;
  }
  co_await accounts.closeSession();
  say(QStringLiteral("startup_profile: %1 mensagens em %2 conversas em %3")
          .arg(conversations * messagesEach)
          .arg(conversations)
          .arg(appStorageDirectory()));
  co_return 0;
}

// Bytes the program holds on the heap now. Under AddressSanitizer the sizes asked for; under
// glibc the chunks in use, their headers included.
double liveHeapMb() {
#if defined(__SANITIZE_ADDRESS__)
  return double(__sanitizer_get_current_allocated_bytes()) / (1024.0 * 1024.0);
#elif defined(__GLIBC__)
  const struct mallinfo2 info = mallinfo2();
  return double(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
#else
  return 0.0;
#endif
}

double residentMb() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return 0.0;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
  }
  return 0.0;
}

QCoro::Task<int> measure() {
  const double before = liveHeapMb();
  KeyVaultService& vault = KeyVaultService::instance();
  if (co_await vault.open() != VaultState::unlocked) {
    say(QStringLiteral("startup_profile: nenhuma conta desbloqueada em ") + appStorageDirectory());
    co_return 1;
  }
  co_await StorageService::instance().init();
  const double opened = liveHeapMb();
  QElapsedTimer loading;
  loading.start();
  BrindamelService& service = AccountManager::instance().startSession();
  while (!service.isReady) {
    if (service.loadError || loading.elapsed() > 300'000) {
      say(QStringLiteral("startup_profile: a conta não terminou de carregar"));
      co_return 1;
    }
    co_await QCoro::sleepFor(std::chrono::milliseconds(5));
  }
  const qint64 loadMs = loading.elapsed();
  // What the load leaves behind once its own work is over.
  co_await QCoro::sleepFor(std::chrono::milliseconds(500));
  qint64 messages = 0;
  for (const Conversation& conversation : std::as_const(service.conversationsByKey)) {
    messages += qint64(conversation.messages.size());
  }
  const double loaded = liveHeapMb();
  std::printf("mensagens na memória: %lld; carga: %lld ms\n", static_cast<long long>(messages),
              static_cast<long long>(loadMs));
  std::printf("heap vivo: %.1f MB no início, %.1f MB com o cofre aberto, %.1f MB com a conta carregada\n", before,
              opened, loaded);
  std::printf("heap da conta: %.1f MB, %.0f bytes por mensagem; memória residente %.1f MB\n", loaded - opened,
              messages > 0 ? (loaded - opened) * 1024.0 * 1024.0 / double(messages) : 0.0, residentMb());
  std::fflush(stdout);
  co_await AccountManager::instance().closeSession();
  co_return 0;
}

}  // namespace
}  // namespace brindamel

int main(int argc, char** argv) {
  // The same names as the program, so the profile lands in its data folder.
  QCoreApplication::setOrganizationName(QStringLiteral(BRINDAMEL_COMPANY_NAME));
  QCoreApplication::setApplicationName(QStringLiteral(BRINDAMEL_PRODUCT_NAME));
  QCoreApplication app(argc, argv);
  // A new account's relay, as the program sets it.
  brindamel::BrindamelService::setDefaultRelayForTesting(QStringLiteral(BRINDAMEL_DEFAULT_RELAY));
  const QStringList arguments = QCoreApplication::arguments();
  if (arguments.value(1) == QStringLiteral("--measure")) {
    int code = 1;
    QCoro::connect(brindamel::measure(), &app, [&code](int result) {
      code = result;
      QCoreApplication::quit();
    });
    QCoreApplication::exec();
    return code;
  }
  const int conversations = arguments.size() > 1 ? arguments[1].toInt() : 1000;
  const int messagesEach = arguments.size() > 2 ? arguments[2].toInt() : 100;
  if (conversations < 0 || messagesEach < 0) return 2;
  int code = 1;
  QCoro::connect(brindamel::generate(conversations, messagesEach), &app, [&code](int result) {
    code = result;
    QCoreApplication::quit();
  });
  QCoreApplication::exec();
  return code;
}
