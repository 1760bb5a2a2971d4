// The settings page's rows and flows against the real service, vault and account manager.
#include "screens_fixture.h"

#include "core/brindamel_ffi.h"
#include "protocol/device_list.h"
#include "screens/Settings/notification_settings_view_model.h"
#include "screens/Settings/settings_view_model.h"
#include "services/app_preferences.h"
#include "services/brindamel_service/brindamel_service_contact_card.h"
#include "services/brindamel_service/brindamel_service_notifications.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_relay.h"
#include "services/brindamel_service/brindamel_service_requests.h"
#include "widgets/snack_bars.h"

#include <QFile>
#include <QSignalSpy>

#include <deque>

namespace brindamel::testing {
namespace {

// Reads the row as the page gets it, from the map that row() returns. A map without a subtitle
// entry gives an empty string, not an error.
QString subtitle(const SettingsViewModel& vm, const char* key) {
  return vm.row(QString::fromLatin1(key)).value(QStringLiteral("subtitle")).toString();
}
// A map without this entry reads as false, so only a true result proves that the row sets it.
bool attention(const SettingsViewModel& vm, const char* key) {
  return vm.row(QString::fromLatin1(key)).value(QStringLiteral("attention")).toBool();
}

// Drives the settings view-model without its page. A test starts an account, queues `answers`,
// calls a flow on `vm` and waits for the notice or state it ends in. attach() plays the page's
// part: it answers each question the view-model raises and records the questions in `asked` and
// the notices in `notices`.
class SettingsTest : public ScreensTest {
 protected:
  // The notice handler is static and captures this fixture, so it is cleared before the base shuts
  // the services down. Otherwise it would stay in place after the fixture is gone.
  void TearDown() override {
    SettingsViewModel::setNoticesForTesting({});
    ScreensTest::TearDown();
  }
  // Call it after startAccounts(): `manager` and `security` are handed over as raw pointers and
  // are null until then. A second call replaces the view-model, which a test uses to open the page
  // again.
  void attach() {
    SettingsViewModel::setNoticesForTesting([this](const QString& text, int kind) { notices.insert(text, kind); });
    vm = std::make_unique<SettingsViewModel>();
    vm->setAccountManagerForTesting(manager.get());
    vm->setSecurity(security.get());
    vm->setFileDialogsForTesting(&dialogs);
    // The view-model is both sender and context, so the connection ends with it. The lambda runs
    // inside the signal's emission, on the test's thread.
    QObject::connect(vm.get(), &SettingsViewModel::askRequested, vm.get(),
                     [this](int id, const QString& kind, const QVariantMap& args) {
                       // Several questions share the kinds "pin" and "confirm", so these are
                       // recorded by title and the others by kind. Changing a PIN, for instance,
                       // records "pinAction", "PIN atual", "Novo PIN".
                       asked << (kind == QLatin1String("pin") || kind == QLatin1String("confirm")
                                     ? args.value(QStringLiteral("title")).toString()
                                     : kind);
                       // The id is what answer() needs later, so a test can still answer a held
                       // question through `held`.
                       if (holdQuestions) {
                         held << id;
                         return;
                       }
                       // With no answer queued an invalid QVariant goes back, which counts as
                       // cancelling, so a flow that asks more than the test planned ends instead
                       // of hanging. The front is taken off before answer() is called, so the next
                       // question, however soon it comes, finds its own answer first.
                       const QVariant value = answers.empty() ? QVariant() : answers.front();
                       if (!answers.empty()) answers.pop_front();
                       vm->answer(id, value);
                     });
  }
  // startAccounts() is content with a service that is ready, needs set-up, failed to load or is
  // locked. The flows here need a ready one, hence the second wait.
  void startWithAccount() {
    startAccounts(true);
    ASSERT_TRUE(waitFor([&] { return ready(); }));
    attach();
  }
  // Waits until the flow has shown a notice with `text`.
  bool noticeShown(const QString& text) {
    // Notices stay in the hash until a test clears them, so a text that was already shown makes
    // this return at once. Wait for a text that is new to the test, or clear `notices` first.
    return waitFor([&] { return notices.contains(text); });
  }

  // Resetting it stands for the user closing the page.
  std::unique_ptr<SettingsViewModel> vm;
  ScriptedFileDialogs dialogs;
  // Used from the front, one for each question; an invalid QVariant in the queue cancels that
  // question.
  std::deque<QVariant> answers;
  // Questions stay open (their ids kept in `held`) instead of being answered at once.
  bool holdQuestions = false;
  QList<int> held;
  // Kept in asking order, so comparing the whole list also proves that no further question came.
  QStringList asked;
  QHash<QString, int> notices;  // text -> SnackBars kind
};

// "123" and "123456789" lie one digit outside the range, "1234" and "12345678" on its two ends.
// "12a4" has a good length but a letter, and gets the same message as a wrong length. "1234"
// against "1235" is a valid PIN, so the mismatch text is the one that shows.
TEST(SettingsPinPrompt, SubmitsOnlyAValidAndConfirmedPin) {
  const struct { const char* pin; const char* confirmation; bool confirm; const char* error; } cases[] = {
      {"123", "123", false, "Use de 4 a 8 dígitos."},
      {"", "", true, "Use de 4 a 8 dígitos."},
      {"123456789", "123456789", false, "Use de 4 a 8 dígitos."},
      {"12a4", "12a4", false, "Use de 4 a 8 dígitos."},
      {"1234", "1235", true, "Os PINs não conferem."},
      {"1234", "", false, ""},
      {"12345678", "12345678", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin);
    EXPECT_EQ(SettingsViewModel::pinPromptError(QString::fromUtf8(c.pin), QString::fromUtf8(c.confirmation), c.confirm),
              QString::fromUtf8(c.error));
  }
}

// Case and outer spaces are ignored, but the whole word must match: "EXCLUI" is one letter short,
// and "EXCLUIR JÁ" begins with the word yet is refused.
TEST(SettingsEmergency, TheDeleteFieldAcceptsExcluirInAnyCase) {
  EXPECT_TRUE(SettingsViewModel::deleteConfirmationMatches(QStringLiteral("excluir")));
  EXPECT_TRUE(SettingsViewModel::deleteConfirmationMatches(QStringLiteral("  EXCLUIR ")));
  EXPECT_FALSE(SettingsViewModel::deleteConfirmationMatches(QStringLiteral("EXCLUI")));
  EXPECT_FALSE(SettingsViewModel::deleteConfirmationMatches(QStringLiteral("EXCLUIR JÁ")));
}

// The time is one minute before midnight because a conversion to UTC would then give 6 March in
// zones west of Greenwich. Month and day are padded to two digits.
TEST(SettingsBackup, TheFileNameCarriesTheLocalDate) {
  EXPECT_EQ(SettingsViewModel::backupFileName(QDateTime(QDate(2026, 3, 5), QTime(23, 59))),
            QStringLiteral("brindamel-2026-03-05.qzbackup"));
  EXPECT_EQ(SettingsViewModel::shortId(QString(64, QLatin1Char('a'))).size(), 19);
}

// Changes the service and the security service one state at a time and reads the matching row
// after each change. The order matters: later steps build on the devices, the failing key store
// and the PIN set by earlier ones.
TEST_F(SettingsTest, RowsFollowTheServiceAndTheSecurityService) {
  keystore->failing = true;  // no protected store: the keys live in the local file
  // SetUp() has already opened a vault while the store still worked. This one replaces it, and has
  // to do so before startAccounts() gives the vault's pointer to the manager.
  openVault();
  startWithAccount();
  // Good only until restart() below, which closes the session and destroys the manager; nothing
  // after that call uses it.
  BrindamelService& s = service();

  EXPECT_EQ(subtitle(*vm, "devices"), QStringLiteral("Só este aparelho · vincular outro"));
  EXPECT_TRUE(attention(*vm, "phrase"));
  EXPECT_EQ(subtitle(*vm, "phrase"), QStringLiteral("Ainda não conferida · anote agora"));
  EXPECT_EQ(subtitle(*vm, "blocked"), QStringLiteral("Ninguém"));
  EXPECT_EQ(subtitle(*vm, "relays"), QStringLiteral("Conectado · 1 relay"));
  EXPECT_EQ(subtitle(*vm, "notifications"), QStringLiteral("Só o nome · contatos, grupos, chamadas e mais"));
  EXPECT_EQ(subtitle(*vm, "pin"), QStringLiteral("Desativado · proteja o app com um PIN"));
  EXPECT_EQ(subtitle(*vm, "inactivity"), QStringLiteral("Depois de 6 meses sem abrir o app"));
  EXPECT_EQ(subtitle(*vm, "remove"), QStringLiteral("Apaga daqui as conversas e as chaves desta conta"));
  EXPECT_TRUE(vm->row(QStringLiteral("keystore")).value(QStringLiteral("visible")).toBool());

  // Three devices in the signed list.
  DeviceList list = s.myDeviceList->list();
  // Adds ids of 64 "a" and 64 "b" to the device already listed, which makes three. withDevice()
  // returns the extended list, so the result has to be assigned back, and the list must be signed
  // again with the account's own seed.
  for (int i = 0; i < 2; ++i) {
    DeviceInfo device;
    device.id = QString(64, QLatin1Char(char('a' + i)));
    device.x = QString(64, QLatin1Char(char('c' + i)));
    device.t = now();
    list = list.withDevice(device);
  }
  s.myDeviceList = SignedDeviceList::sign(BrindamelFFI::instance(), s.identity->secretSeedHex, list);
  EXPECT_EQ(subtitle(*vm, "devices"), QStringLiteral("3 aparelhos nesta conta"));
  EXPECT_EQ(subtitle(*vm, "remove"),
            QStringLiteral("Os seus outros aparelhos e os contatos ficam sabendo; a conta continua neles"));

  const struct { int blocked; const char* text; } blockedCases[] = {{1, "1 pessoa"}, {2, "2 pessoas"}};
  // Carried over from case to case: the first round blocks one account and the second only one
  // more, so the totals are 1 and 2 and cover the singular and the plural text.
  int blocked = 0;
  for (const auto& c : blockedCases) {
    for (; blocked < c.blocked; ++blocked) s.requests().blockAccount(QString(64, QLatin1Char(char('1' + blocked))));
    EXPECT_EQ(subtitle(*vm, "blocked"), QString::fromUtf8(c.text));
  }

  await(s.notifications().setNotificationPreview(NotificationPreview::full));
  EXPECT_EQ(subtitle(*vm, "notifications"), QStringLiteral("Nome e mensagem · contatos, grupos, chamadas e mais"));
  // The master switch wins over the preview: it was set to full just above, and its label no
  // longer shows.
  await(s.notifications().setNotificationsEnabled(false));
  EXPECT_EQ(subtitle(*vm, "notifications"), QStringLiteral("Desligadas nesta conta"));

  // The fixture starts a relay process for the first address only, yet the row says 2: it counts
  // the relays in the list, not those that answer.
  await(s.relay().setMyRelays({RelayRef(relay->url()), RelayRef(QStringLiteral("http://127.0.0.1:9"))}));
  EXPECT_EQ(subtitle(*vm, "relays"), QStringLiteral("Conectado · 2 relays"));
  // Written straight into the service with no notification, and the row is read at once, so row()
  // has to work from the service's present fields. The outage starts 60000 ms, one minute, before
  // the test clock's time.
  s.relayConnected = false;
  s.relayDownSince = QDateTime::fromMSecsSinceEpoch(now() - 60000);
  EXPECT_EQ(subtitle(*vm, "relays"), QStringLiteral("Sem conexão"));
  EXPECT_TRUE(attention(*vm, "relays"));

  s.contactCard().markPhraseConfirmed();
  EXPECT_FALSE(attention(*vm, "phrase"));

  vm->setDisappearingTimer(3);
  EXPECT_EQ(subtitle(*vm, "timer"), QStringLiteral("1 hora"));
  // One answer is enough for a prompt with two fields: the confirmation is compared before the PIN
  // is handed back.
  answers = {QStringLiteral("246810")};
  vm->setNewPin();
  ASSERT_TRUE(noticeShown(
      QStringLiteral("PIN definido. Guarde-o bem: sem ele, só a frase de recuperação restaura a conta.")));
  EXPECT_EQ(asked, QStringList{QStringLiteral("Definir PIN de desbloqueio")});
  // The key store is still failing, but the row that warned of it goes away once a PIN is set.
  EXPECT_FALSE(vm->row(QStringLiteral("keystore")).value(QStringLiteral("visible")).toBool());
  EXPECT_EQ(subtitle(*vm, "pin"), QStringLiteral("Ativado"));

  // Replaces the manager and the security service, so the view-model needs the new pointers before
  // a row is read. restart() does not enter the PIN set above, and the timer row then reads
  // "Desativado" where it read "1 hora" before.
  restart();
  vm->setAccountManagerForTesting(manager.get());
  vm->setSecurity(security.get());
  EXPECT_EQ(subtitle(*vm, "timer"), QStringLiteral("Desativado"));
}

TEST_F(SettingsTest, ChangingThePinWithAWrongCurrentPinAsksTwiceThenCounts) {
  startWithAccount();
  await(security->setPin(QStringLiteral("1234")));
  const int attempts = vault->failedAttempts();
  // 0 picks changing the PIN; then come the current PIN, which is wrong, and the new one. Both are
  // asked before the current one is checked, so the failure shows only after the second prompt and
  // costs one attempt in the vault.
  answers = {0, QStringLiteral("9999"), QStringLiteral("5678")};
  vm->pinRow();
  ASSERT_TRUE(noticeShown(QStringLiteral("PIN atual incorreto")));
  EXPECT_EQ(asked, (QStringList{QStringLiteral("pinAction"), QStringLiteral("PIN atual"), QStringLiteral("Novo PIN")}));
  EXPECT_EQ(notices.value(QStringLiteral("PIN atual incorreto")), SnackBars::Failure);
  EXPECT_EQ(vault->failedAttempts(), attempts + 1);

  asked.clear();
  // 1 picks removal, which asks for the current PIN but for no new one.
  answers = {1, QStringLiteral("1234")};
  vm->pinRow();
  ASSERT_TRUE(noticeShown(QStringLiteral("PIN removido.")));
  EXPECT_FALSE(vault->pinEnabled());
}

TEST_F(SettingsTest, RemovalAsksForThePhraseThenForThePinAndKeepsTheAccountOnRefusal) {
  startWithAccount();
  const QString account = service().accountKey();
  int phraseFlows = 0;
  QObject::connect(vm.get(), &SettingsViewModel::phraseFlowRequested, [&] { ++phraseFlows; });

  // The only device with an unconfirmed phrase: nothing is removed, the phrase is offered.
  answers = {true};
  // Agreeing to "Anote a frase antes" leads to the phrase flow, not on to the removal, so the one
  // queued answer is used up here.
  vm->removeThisAccount();
  ASSERT_TRUE(waitFor([&] { return phraseFlows == 1; }));
  EXPECT_EQ(asked, QStringList{QStringLiteral("Anote a frase antes")});

  service().contactCard().markPhraseConfirmed();
  await(security->setPin(QStringLiteral("1234")));
  // Each list stops the flow at a different point. A null notice marks a refusal that ends
  // silently.
  const struct { std::deque<QVariant> answers; const char* notice; } refusals[] = {
      {{false}, nullptr},                              // the confirmation declined
      {{true, QVariant()}, nullptr},                   // the PIN prompt cancelled
      {{true, QStringLiteral("0000")}, "PIN incorreto."},
  };
  for (const auto& refusal : refusals) {
    asked.clear();
    answers = refusal.answers;
    vm->removeThisAccount();
    if (refusal.notice) {
      ASSERT_TRUE(noticeShown(QString::fromUtf8(refusal.notice)));
    } else {
      // A silent refusal has no notice to wait for, so the sign is that its last question took the
      // last answer. That happens just before the answer is delivered, and the pause below gives
      // the flow time to act on it.
      ASSERT_TRUE(waitFor([&] { return answers.empty(); }));
    }
    // A condition that is never true turns waitFor() into a pause that keeps the event loop
    // running. A removal that went through would show as another account key.
    waitFor([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(manager->running()->accountKey(), account);
  }
  EXPECT_EQ(asked.first(), QStringLiteral("Remover \"Usuário\"?"));
  EXPECT_TRUE(vm->removeMessage().endsWith(QStringLiteral(" É a única conta daqui: uma conta nova será criada.")));
}

TEST_F(SettingsTest, TheLastAccountGivesWayToANewOneAndTheSecuritySettingsReset) {
  startWithAccount();
  service().contactCard().markPhraseConfirmed();
  // Differs from the six months of a fresh start, so the reset can be seen.
  security->setInactivityPeriod(InactivityPeriod::oneYear);
  const QString account = service().accountKey();
  const int generation = manager->generation();
  answers = {true};
  vm->removeThisAccount();
  // Both are needed: a higher generation shows that the manager has moved on, and the set-up state
  // that the new service has come up.
  ASSERT_TRUE(waitFor([&] { return manager->generation() > generation && waitingForSetUp(); }));
  ASSERT_TRUE(waitFor([&] { return security->inactivityPeriod() == InactivityPeriod::sixMonths; }));
  // This text is kept by the manager and does not come through the page's notice handler.
  EXPECT_EQ(manager->takeNotice(), QStringLiteral("Conta removida deste aparelho. Uma conta nova foi criada."));
  EXPECT_NE(manager->running()->accountKey(), account);
}

TEST_F(SettingsTest, AFailedRemovalLeavesTheSecuritySettingsAlone) {
  startWithAccount();
  service().contactCard().markPhraseConfirmed();
  security->setInactivityPeriod(InactivityPeriod::oneYear);
  keystore->failing = true;  // the keys cannot be erased
  // No PIN is set, so the confirmation is the only question. The period may be reset only after
  // the erasure succeeded, which is why one year must still stand below.
  answers = {true};
  vm->removeThisAccount();
  ASSERT_TRUE(noticeShown(QStringLiteral("Não foi possível remover a conta: Não foi possível apagar todos os dados "
                                         "deste aparelho.")));
  EXPECT_EQ(security->inactivityPeriod(), InactivityPeriod::oneYear);
  // Lets TearDown() close the session over a working store.
  keystore->failing = false;
}

TEST_F(SettingsTest, BackupsReimportIntoTheSameAccountOnly) {
  startWithAccount();
  vm->setNowForTesting([] { return QDateTime(QDate(2026, 3, 5), QTime(10, 0)); });
  const QString file = dir.filePath(QStringLiteral("backup.qzbackup"));

  dialogs.savePath.reset();  // cancelled: no notice, no file
  answers = {true};
  vm->exportBackup();
  // Cancelling gives no notice, so the name the dialog was offered is the only sign that the flow
  // got there. The scripted dialog stores the title before the name, so the title can be read as
  // well.
  ASSERT_TRUE(waitFor([&] { return dialogs.lastSuggestedName == QStringLiteral("brindamel-2026-03-05.qzbackup"); }));
  EXPECT_EQ(dialogs.lastTitle, QStringLiteral("Salvar backup do Brindamel"));
  EXPECT_FALSE(QFile::exists(file));

  dialogs.savePath = file;
  // For this question false is a choice and not a refusal: the file is written all the same.
  answers = {false};
  vm->exportBackup();
  ASSERT_TRUE(noticeShown(QStringLiteral("Backup salvo. Guarde-o longe do aparelho (ex.: pendrive ou nuvem).")));
  ASSERT_TRUE(QFile::exists(file));

  dialogs.openPath = file;
  // Import asks no question. The account still holds all that the file contains, so the counts of
  // new items are 0.
  vm->importBackup();
  ASSERT_TRUE(noticeShown(QStringLiteral("Backup importado: 0 contato(s), 0 grupo(s) e 0 mensagem(ns) novos.")));
  EXPECT_EQ(dialogs.lastTitle, QStringLiteral("Escolha o backup (.qzbackup)"));

  const QString text = dir.filePath(QStringLiteral("nota.txt"));
  QFile note(text);
  ASSERT_TRUE(note.open(QIODevice::WriteOnly));
  note.write("só um texto\n");
  note.close();
  dialogs.openPath = text;
  vm->importBackup();
  ASSERT_TRUE(noticeShown(QStringLiteral("Este arquivo não é um backup do Brindamel.")));
  EXPECT_EQ(notices.value(QStringLiteral("Este arquivo não é um backup do Brindamel.")), SnackBars::Failure);

  // The same file after this profile took another account.
  const BrindamelIdentityData other = BrindamelFFI::instance().generateIdentity();
  // The import puts another account in the same profile. ready() is tested first in the wait below
  // because service() dereferences running(), which may be null during the change.
  ASSERT_TRUE(await(service().contactCard().importAccount(other.secretSeedHex)));
  ASSERT_TRUE(waitFor([&] { return ready() && service().accountKey() == other.publicId; }));
  // Still pointed at the text note from the step before.
  dialogs.openPath = file;
  vm->importBackup();
  const QString otherAccount =
      QStringLiteral("Este backup é de outra conta. Restaure a conta dele pela frase de recuperação.");
  ASSERT_TRUE(noticeShown(otherAccount));
  EXPECT_EQ(notices.value(otherAccount), SnackBars::Failure);
}

TEST_F(SettingsTest, APageClosedWhileTheExportReadsTheHistoryAsksAndWritesNothing) {
  startWithAccount();
  const QString file = dir.filePath(QStringLiteral("backup.qzbackup"));
  dialogs.savePath = file;
  answers = {true};
  vm->exportBackup();
  // Follows the start directly, with no turn of the event loop in between, so the flow has not
  // reached the file dialog yet.
  vm.reset();
  // The account's own export, started after the page's, ends after it too.
  await(service().persistence().exportAccountBackup(true));
  waitFor([] { return false; }, std::chrono::milliseconds(100));
  // The scripted dialog records the name even when it is cancelled, so an empty one proves that it
  // was never asked.
  EXPECT_TRUE(dialogs.lastSuggestedName.isEmpty());
  EXPECT_FALSE(QFile::exists(file));
  EXPECT_TRUE(notices.isEmpty());
}

// A page closed while one of its questions is open: the flow waiting on it ends (its frames
// are freed: the leak checker reports them at exit otherwise) and does nothing, even when the
// answer came just before the page went.
TEST_F(SettingsTest, APageClosedWithAQuestionOpenEndsTheFlowAndActsOnNothing) {
  startWithAccount();
  service().contactCard().markPhraseConfirmed();
  const QString account = service().accountKey();
  const QString file = dir.filePath(QStringLiteral("backup.qzbackup"));
  // A usable path, so that an export which went on after the close would leave a real file behind.
  dialogs.savePath = file;
  security->setInactivityPeriod(InactivityPeriod::oneYear);
  // `start` is the flow to run and `asked` the single question it must raise. With
  // `answerBeforeClose` the answer is given and the page closed right after it; without, the page
  // closes on the open question.
  const struct {
    const char* name;
    bool pinSet;
    void (SettingsViewModel::*start)();
    const char* asked;
    std::optional<QVariant> answerBeforeClose;
  } cases[] = {
      {"pin", false, &SettingsViewModel::setNewPin, "Definir PIN de desbloqueio", std::nullopt},
      {"pin answered", false, &SettingsViewModel::setNewPin, "Definir PIN de desbloqueio", QStringLiteral("2468")},
      {"pin action", true, &SettingsViewModel::pinRow, "pinAction", std::nullopt},
      {"export", false, &SettingsViewModel::exportBackup, "export", std::nullopt},
      {"export answered", false, &SettingsViewModel::exportBackup, "export", true},
      {"confirm", false, &SettingsViewModel::removeThisAccount, "Remover \"Usuário\"?", std::nullopt},
      {"confirm answered", false, &SettingsViewModel::removeThisAccount, "Remover \"Usuário\"?", true},
      {"delete", false, &SettingsViewModel::deleteEverywhere, "deleteEverywhere", std::nullopt},
      {"wipe", false, &SettingsViewModel::wipeEverything, "wipe", std::nullopt},
      {"wipe answered", false, &SettingsViewModel::wipeEverything, "wipe", true},
  };
  // The rounds share one account and one vault, so the checks at the end of a round also prove the
  // starting state of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Touches the PIN only when the case needs the other state: "pin action" sets it, and the
    // "export" case after it removes it again.
    if (c.pinSet != vault->pinEnabled()) {
      if (c.pinSet) {
        await(security->setPin(QStringLiteral("1234")));
      } else {
        await(security->removePin(QStringLiteral("1234")));
      }
    }
    // The round before ended by destroying the view-model, so each case gets a new one with its
    // handlers.
    attach();
    holdQuestions = true;
    held.clear();
    asked.clear();
    notices.clear();
    ((*vm).*c.start)();
    ASSERT_TRUE(waitFor([&] { return !held.isEmpty(); }));
    EXPECT_EQ(asked, QStringList{QString::fromUtf8(c.asked)});
    // The flow resumes through a queued call, so the view-model is gone before the flow can act on
    // the answer.
    if (c.answerBeforeClose) vm->answer(held.first(), *c.answerBeforeClose);
    vm.reset();
    waitFor([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(asked.size(), 1);
    EXPECT_TRUE(notices.isEmpty()) << notices.keys().join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(vault->pinEnabled(), c.pinSet);
    EXPECT_TRUE(dialogs.lastSuggestedName.isEmpty());
    EXPECT_FALSE(QFile::exists(file));
    ASSERT_TRUE(manager->running());
    EXPECT_EQ(manager->running()->accountKey(), account);
    EXPECT_EQ(security->inactivityPeriod(), InactivityPeriod::oneYear);
  }
  holdQuestions = false;
}

TEST_F(SettingsTest, NotificationKindsFreezeWhileTheMasterSwitchIsOff) {
  startWithAccount();
  NotificationSettingsViewModel notifications;
  notifications.setAccountManagerForTesting(manager.get());
  // An empty optional leaves that kind as it is, so only the groups go off here. This has to come
  // before the master switch, which freezes the kinds.
  await(service().notifications().setNotifyTypes(std::nullopt, false, std::nullopt));
  await(service().notifications().setNotificationsEnabled(false));
  EXPECT_FALSE(notifications.enabled());

  // Each setter asks for the opposite of the present value (contacts on, groups off, preview by
  // name), so a change that slipped through would show in each check.
  notifications.setContacts(false);
  notifications.setGroups(true);
  notifications.setPreview(static_cast<int>(NotificationPreview::hidden));
  waitFor([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_TRUE(notifications.contacts());
  EXPECT_FALSE(notifications.groups());
  EXPECT_EQ(notifications.previewLabel(), QStringLiteral("Só o nome"));

  // Kept in the app's preferences and not in the account, so it still changes with the master
  // switch off. The preferences are shared by the whole process, hence the restoring at the end.
  const bool before = AppPreferences::instance().notifyUpdates();
  notifications.setNotifyUpdates(!before);
  EXPECT_EQ(notifications.notifyUpdates(), !before);
  notifications.setNotifyUpdates(before);
}

}  // namespace
}  // namespace brindamel::testing
