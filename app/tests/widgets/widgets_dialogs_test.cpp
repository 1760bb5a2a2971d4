// The confirmation dialog, the recovery-phrase flow over a real key vault, and the account bars,
// each driven through its real dialogs on a window.
#include "fake_stores.h"
#include "widgets_test_support.h"

#include "core/brindamel_ffi.h"
#include "database/app_database.h"
#include "utils/storage_dir.h"
#include "services/key_vault/key_vault_service.h"
#include "widgets/account_bars.h"
#include "widgets/confirm_dialog.h"
#include "widgets/phrase_backup_flow.h"
#include "widgets/snack_bars.h"

#include <QCoro/QCoroTask>
#include <QQuickItem>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

namespace brindamel {
namespace {

using testing::MemoryStore;
using testing::MemoryStoreState;
using testing::Window;
using testing::await;
using testing::waitFor;

// Holds the result of an asynchronous call. `value` stays empty until the call completes, so a
// dialog that has not answered yet can be told apart from one that answered false.
template <typename T>
struct Outcome {
  std::optional<T> value;
  bool done() const { return value.has_value(); }
};

// Starts `task` and records its result once it completes.
template <typename T>
std::shared_ptr<Outcome<T>> start(QCoro::Task<T>&& task, QObject* context) {
  auto outcome = std::make_shared<Outcome<T>>();
  // The callback keeps its own reference to the outcome, so a result that comes after the test has
  // returned early still has somewhere to go. QCoro drops the callback once `context` is
  // destroyed, which is why the tests here pass the window and not the QML item they may delete.
  QCoro::connect(std::move(task), context, [outcome](T value) { outcome->value = std::move(value); });
  return outcome;
}

// A void task has no result to keep, so `value` is set to true as a bare sign of completion; it
// never becomes false.
std::shared_ptr<Outcome<bool>> startVoid(QCoro::Task<void>&& task, QObject* context) {
  auto outcome = std::make_shared<Outcome<bool>>();
  QCoro::connect(std::move(task), context, [outcome] { outcome->value = true; });
  return outcome;
}

// Each way of closing the dialog must complete the task, and all but the confirm button must give
// false. A caller can therefore treat false as "do nothing" without asking how the dialog was
// closed.
TEST(ConfirmDialogTest, OnlyTheConfirmButtonAnswersTrue) {
  enum class Close { confirm, cancel, escape, outside, contextGone };
  const struct {
    const char* name;
    Close close;
    bool expected;
  } cases[] = {{"confirm", Close::confirm, true},
               {"cancel", Close::cancel, false},
               {"escape", Close::escape, false},
               {"tap outside", Close::outside, false},
               {"context gone", Close::contextGone, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new window for each case, so that lookups by object name cannot find a dialog left by the
    // case before.
    Window window;
    QQuickItem* context = window.load("import QtQuick\nItem { anchors.fill: parent }");
    auto outcome = start(confirmDialog(context, QStringLiteral("Apagar conversa?"), QStringLiteral("Some."),
                                       QStringLiteral("Apagar"), /*destructive=*/true),
                         &window.window);
    QObject* dialog = window.waitForObject(QStringLiteral("confirmDialog"));
    ASSERT_NE(dialog, nullptr);
    // A popup exists before it has finished opening. `opened` turns true once its enter transition
    // is over, so the input below reaches a dialog that is ready for it.
    ASSERT_TRUE(waitFor([&] { return dialog->property("opened").toBool(); }));
    EXPECT_EQ(window.find(QStringLiteral("confirmTitle"))->property("text").toString(), QStringLiteral("Apagar conversa?"));
    EXPECT_EQ(window.find(QStringLiteral("confirmAccept"))->property("text").toString(), QStringLiteral("Apagar"));
    switch (c.close) {
      case Close::confirm: ASSERT_TRUE(window.tap(QStringLiteral("confirmAccept"))); break;
      case Close::cancel: ASSERT_TRUE(window.tap(QStringLiteral("confirmCancel"))); break;
      case Close::escape: QTest::keyClick(&window.window, Qt::Key_Escape); break;
      // A point next to the window's top left corner, away from the dialog.
      case Close::outside: QTest::mouseClick(&window.window, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5)); break;
      // Deletes the item the dialog was asked for. The answer must still arrive as false; it can
      // be seen here because the outcome hangs on the window, which is still alive.
      case Close::contextGone: delete context; break;
    }
    // The outcome must be complete before it is dereferenced below, since an empty optional has no
    // value to read.
    ASSERT_TRUE(waitFor([&] { return outcome->done(); }));
    EXPECT_EQ(*outcome->value, c.expected);
    // The dialog does not outlive its answer.
    EXPECT_TRUE(waitFor([&] { return window.find(QStringLiteral("confirmDialog")) == nullptr; }));
  }
}

TEST(ConfirmDialogTest, QmlGetsTheAnswerThroughThen) {
  Window window;
  QQuickItem* item = window.load(R"(
    import QtQuick
    import Brindamel.Widgets
    Item {
      id: root
      property var answer: undefined
      function ask() {
        Dialogs.confirmDialog(root, "Bloquear?", "Nada chega.", "Bloquear", true).then(function(ok) { answer = ok })
      }
    })");
  QMetaObject::invokeMethod(item, "ask");
  ASSERT_TRUE(window.tap(QStringLiteral("confirmAccept")));
  // `answer` starts as undefined, which reads as an invalid QVariant. Waiting for validity catches
  // any answer, false included, and the value itself is checked afterwards.
  ASSERT_TRUE(waitFor([&] { return item->property("answer").isValid(); }));
  EXPECT_EQ(item->property("answer"), QVariant(true));
}

// --- Recovery-phrase flow ---

const QString kPin = QStringLiteral("2468");

// Words are numbered from 1: phraseOf(2) gives "Palavra1 Palavra2", so the word at position 17 is
// "Palavra18". The capital letter lets lower-case answers show that case is ignored.
QString phraseOf(int count) {
  QStringList words;
  for (int i = 0; i < count; ++i) words.append(QStringLiteral("Palavra%1").arg(i + 1));
  return words.join(QLatin1Char(' '));
}

// Joins the flow's singleton to a real vault and to an account made of this fixture's fields. The
// lambdas read those fields when the flow calls them, so a test sets the fields first, runs the
// flow, and then looks at `confirmed`, `phraseReads` and `messages`.
class PhraseFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(BrindamelFFI::instance().isAvailable());
    // The vault opens the account database: a throw-away one per test.
    await(AppDatabase::closeCurrent());
    setAppStorageDirectoryForTesting(dir.path());
    // Each of the three stores gets a state of its own, so nothing written to one shows in
    // another. The clock is a lambda over `now`, which lets a test move the vault's time by
    // changing that field.
    vault = std::make_unique<KeyVaultService>(KeyVaultService::Dependencies{
        std::make_unique<MemoryStore>(std::make_shared<MemoryStoreState>()),
        std::make_unique<MemoryStore>(std::make_shared<MemoryStoreState>()),
        std::make_unique<MemoryStore>(std::make_shared<MemoryStoreState>()), [this] { return now; }});
    // Opened after the storage directory has been set, so that the database lands in this test's
    // temporary folder.
    await(vault->open());
    PhraseBackupFlow::Account account;
    account.hasIdentity = [this] { return hasIdentity; };
    account.phraseConfirmed = [this] { return confirmed; };
    account.phrase = [this] {
      ++phraseReads;
      if (phraseError) throw std::runtime_error(phraseError->toStdString());
      return phrase;
    };
    // Feeds back into `phraseConfirmed`: once a quiz has passed, a later flow in the same test
    // sees a confirmed phrase.
    account.markConfirmed = [this] { confirmed = true; };
    // The position draws come from `draws` while it has entries, then from a counter that goes 0,
    // 1, 2 and so on. Both are reduced modulo `bound`. The counter keeps moving from flow to flow,
    // so unscripted draws do not get stuck on one repeated number.
    PhraseBackupFlow::instance().setDependenciesForTesting(
        {vault.get(), account, [this](quint32 bound) { return (draws.isEmpty() ? quint32(fallbackDraw++) : draws.takeFirst()) % bound; },
         [this](QString text, int kind) { messages.append({text, kind}); }});
  }
  void TearDown() override {
    // The singleton outlives the fixture and holds a raw pointer to the vault and lambdas that
    // capture `this`. It lets go of them first, then the vault goes, then the database closes, and
    // the storage path is reset last, while the temporary folder still exists.
    PhraseBackupFlow::instance().setDependenciesForTesting({});
    vault.reset();
    await(AppDatabase::closeCurrent());
    setAppStorageDirectoryForTesting(QString());
  }

  // Runs the flow to its end with `steps` acting on the dialogs in between.
  void runFlow(Window& window, const std::function<void()>& steps) {
    QQuickItem* context = window.load("import QtQuick\nItem { anchors.fill: parent }");
    auto outcome = startVoid(PhraseBackupFlow::instance().showRecoveryPhraseFlow(context), &window.window);
    // A failed ASSERT inside `steps` leaves just that lambda. The wait below still runs, and it
    // fails in turn if the flow was left with a dialog open.
    steps();
    ASSERT_TRUE(waitFor([&] { return outcome->done(); }));
  }
  // Waits for the field, since a dialog's fields appear some time after the step that opens it.
  // The text is set as a property, without key events.
  void typeInto(Window& window, const QString& field, const QString& text) {
    QObject* input = window.waitForObject(field);
    ASSERT_NE(input, nullptr) << field.toStdString();
    input->setProperty("text", text);
  }

  struct Message {
    QString text;
    int kind;
  };
  // Declared before `vault`, so it is destroyed after it and the folder is still there for as long
  // as the vault lives.
  QTemporaryDir dir;
  // The vault's time in milliseconds. It stands still unless a test advances it.
  std::int64_t now = 1'800'000'000'000;
  std::unique_ptr<KeyVaultService> vault;
  // By default the account has an identity and a 32-word phrase that is not confirmed yet, the
  // state in which the flow offers its quiz.
  bool hasIdentity = true;
  bool confirmed = false;
  QString phrase = phraseOf(32);
  // When set, reading the phrase throws with this text. The read is counted in `phraseReads` all
  // the same, as the count goes up before the throw.
  std::optional<QString> phraseError;
  int phraseReads = 0;
  QList<quint32> draws;
  int fallbackDraw = 0;
  QList<Message> messages;
};

// In the first case 20 and 5 are taken, their repeats are passed over, and 31 completes the three;
// sorted, that gives 5, 20, 31. With two words, 1 is taken, two repeats are passed over and 0 ends
// the drawing, since no third position exists.
TEST_F(PhraseFlowTest, QuizPositionsAreDistinctSortedAndAtMostThree) {
  const struct {
    const char* name;
    int words;
    QList<quint32> draws;
    QList<int> expected;
  } cases[] = {{"32 words, repeats drawn again", 32, {20, 5, 20, 5, 31}, {5, 20, 31}},
               {"2 words ask both", 2, {1, 1, 1, 0}, {0, 1}},
               {"1 word", 1, {0}, {0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QList<quint32> draws = c.draws;
    // The script ignores the bound, as its numbers are already in range. It holds just the draws
    // needed, so the function must stop as soon as it has enough positions.
    EXPECT_EQ(PhraseBackupFlow::quizPositions(c.words, [&](quint32) { return draws.takeFirst(); }), c.expected);
  }
  // The secure source: always 3 distinct positions in range, ascending.
  for (int run = 0; run < 50; ++run) {
    const QList<int> positions = PhraseBackupFlow::quizPositions(32, [](quint32 bound) {
      return QRandomGenerator::system()->bounded(bound);
    });
    // Fatal, because the next line indexes three elements.
    ASSERT_EQ(positions.size(), 3);
    EXPECT_TRUE(positions[0] >= 0 && positions[0] < positions[1] && positions[1] < positions[2] && positions[2] < 32);
  }
}

TEST_F(PhraseFlowTest, WordsAndAnswersIgnoreSpacingAndCase) {
  // Any run of spaces, tabs or line breaks separates words, and the words keep their case.
  // Ignoring case is left to `quizPasses`.
  EXPECT_EQ(PhraseBackupFlow::wordsOf(QStringLiteral("  Casa \t bola\n\nLua  ")),
            (QStringList{QStringLiteral("Casa"), QStringLiteral("bola"), QStringLiteral("Lua")}));
  EXPECT_TRUE(PhraseBackupFlow::wordsOf(QStringLiteral(" \n ")).isEmpty());
  const QStringList words = {QStringLiteral("Casa"), QStringLiteral("bola"), QStringLiteral("lua")};
  const struct {
    const char* name;
    QStringList answers;
    bool passes;
  } cases[] = {{"exact", {QStringLiteral("Casa"), QStringLiteral("lua")}, true},
               {"case and spaces", {QStringLiteral("  CASA "), QStringLiteral("\tLuA")}, true},
               {"one wrong", {QStringLiteral("casa"), QStringLiteral("bola")}, false},
               {"inner space", {QStringLiteral("ca sa"), QStringLiteral("lua")}, false},
               {"empty", {QString(), QStringLiteral("lua")}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Positions count from 0, and answers line up with the positions, not with the words: {0, 2}
    // asks for "Casa" and "lua". So "bola" fails as the second answer although it is a word of the
    // phrase. Spaces around an answer are dropped, but "ca sa" is not joined into "casa".
    EXPECT_EQ(PhraseBackupFlow::quizPasses(words, {0, 2}, c.answers), c.passes);
  }
}

// The warning sends the user to the settings section that holds the PIN, by its name.
TEST_F(PhraseFlowTest, WithoutPinTheWarningNamesTheSectionThatHoldsThePin) {
  Window window;
  runFlow(window, [&] {
    ASSERT_NE(window.waitForObject(QStringLiteral("confirmDialog")), nullptr);
    // The end of the message is what is compared, so the wording of the warning before the hint
    // may change without breaking this test.
    EXPECT_TRUE(window.find(QStringLiteral("confirmMessage"))->property("text").toString().endsWith(
        QStringLiteral("\n\nDica: defina um PIN em Configurações → Privacidade e segurança para proteger a frase.")));
    ASSERT_TRUE(window.tap(QStringLiteral("confirmCancel")));
  });
  // Cancelling the warning must end the flow before the phrase is fetched at all, not merely
  // before it is shown.
  EXPECT_EQ(phraseReads, 0);
}

TEST_F(PhraseFlowTest, WithoutPinTheWarningGuardsThePhraseAndAPassedQuizConfirmsIt) {
  Window window;
  // "Cancelar" ends the flow before the phrase is read.
  runFlow(window, [&] {
    ASSERT_NE(window.waitForObject(QStringLiteral("confirmDialog")), nullptr);
    EXPECT_EQ(window.find(QStringLiteral("confirmTitle"))->property("text").toString(), QStringLiteral("Mostrar a frase?"));
    ASSERT_TRUE(window.tap(QStringLiteral("confirmCancel")));
  });
  EXPECT_EQ(phraseReads, 0);

  // 30 and 2 are taken, the second 30 is a repeat, and 17 completes the three. Sorted they are 2,
  // 17, 30, which the quiz labels count from 1 as words 3, 18 and 31.
  draws = {30, 2, 30, 17};
  runFlow(window, [&] {
    ASSERT_TRUE(window.tap(QStringLiteral("confirmAccept")));
    ASSERT_NE(window.waitForObject(QStringLiteral("phraseDialog")), nullptr);
    EXPECT_NE(window.waitForObject(QStringLiteral("phraseWord32")), nullptr);
    EXPECT_EQ(window.find(QStringLiteral("phraseWord33")), nullptr);
    ASSERT_TRUE(window.tap(QStringLiteral("phraseWritten")));
    ASSERT_NE(window.waitForObject(QStringLiteral("phraseQuizDialog")), nullptr);
    EXPECT_EQ(window.waitForObject(QStringLiteral("quizField0"))->property("label").toString(), QStringLiteral("Palavra nº 3"));
    EXPECT_EQ(window.find(QStringLiteral("quizField1"))->property("label").toString(), QStringLiteral("Palavra nº 18"));
    EXPECT_EQ(window.find(QStringLiteral("quizField2"))->property("label").toString(), QStringLiteral("Palavra nº 31"));
    EXPECT_EQ(window.find(QStringLiteral("quizField3")), nullptr);
    window.grab(QStringLiteral("phrase_quiz"));
    // Capitals and outer spaces here, lower case in the next field: the leniency of `quizPasses`
    // must also hold through the real dialog.
    typeInto(window, QStringLiteral("quizField0"), QStringLiteral(" PALAVRA3 "));
    typeInto(window, QStringLiteral("quizField1"), QStringLiteral("palavra18"));
    typeInto(window, QStringLiteral("quizField2"), QStringLiteral("Palavra31"));
    ASSERT_TRUE(window.tap(QStringLiteral("quizCheck")));
  });
  // These positions count from 0, one less than the numbers in the labels above.
  EXPECT_EQ(PhraseBackupFlow::instance().lastQuizPositionsForTesting(), (QList<int>{2, 17, 30}));
  EXPECT_TRUE(confirmed);
  ASSERT_EQ(messages.size(), 1);
  EXPECT_EQ(messages[0].text, QStringLiteral("Frase conferida. Guarde o papel em local seguro."));
  EXPECT_EQ(messages[0].kind, SnackBars::Success);
}

TEST_F(PhraseFlowTest, AWrongWordOrACancelledQuizLeavesThePhraseUnconfirmed) {
  Window window;
  const struct {
    const char* name;
    bool cancel;
    QStringList expectedMessages;
  } cases[] = {{"wrong word", false, {QStringLiteral("As palavras não conferem. Confira o que anotou e tente de novo.")}},
               {"cancelled", true, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    messages.clear();
    // With two words the quiz asks for both whatever the draws are, so quizField0 wants "Palavra1"
    // and quizField1 wants "Palavra2". "palavra1" in the second field is therefore wrong in each
    // run.
    phrase = phraseOf(2);
    runFlow(window, [&] {
      ASSERT_TRUE(window.tap(QStringLiteral("confirmAccept")));
      ASSERT_TRUE(window.tap(QStringLiteral("phraseWritten")));
      ASSERT_NE(window.waitForObject(QStringLiteral("quizField1")), nullptr);
      typeInto(window, QStringLiteral("quizField0"), QStringLiteral("palavra1"));
      typeInto(window, QStringLiteral("quizField1"), QStringLiteral("palavra1"));
      // The same wrong word is typed in both cases. Cancelling must leave it unjudged, so no
      // message appears.
      ASSERT_TRUE(window.tap(c.cancel ? QStringLiteral("quizCancel") : QStringLiteral("quizCheck")));
    });
    EXPECT_FALSE(confirmed);
    QStringList shown;
    for (const Message& m : messages) shown.append(m.text);
    EXPECT_EQ(shown, c.expectedMessages);
  }
}

TEST_F(PhraseFlowTest, PhraseDialogOffersJaAnoteiOnlyWhileAConfirmationIsPossible) {
  const struct {
    const char* name;
    bool identity;
    bool confirmed;
    QString phrase;
    bool offered;
    bool emptyText;
  } cases[] = {{"unconfirmed", true, false, phraseOf(32), true, false},
               {"already confirmed", true, true, phraseOf(32), false, false},
               {"no identity", false, false, QString(), false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window window;
    // Set before the flow starts, because the account's lambdas read these fields while it runs.
    hasIdentity = c.identity;
    confirmed = c.confirmed;
    phrase = c.phrase;
    runFlow(window, [&] {
      ASSERT_TRUE(window.tap(QStringLiteral("confirmAccept")));
      ASSERT_NE(window.waitForObject(QStringLiteral("phraseDialog")), nullptr);
      ASSERT_TRUE(waitFor([&] { return window.find(QStringLiteral("phraseDialog"))->property("opened").toBool(); }));
      // Visibility is compared, not existence: the button and the empty text are in the dialog in
      // each case, and the account's state decides which of them shows.
      EXPECT_EQ(window.find<QQuickItem>(QStringLiteral("phraseWritten"))->isVisible(), c.offered);
      EXPECT_EQ(window.find<QQuickItem>(QStringLiteral("phraseEmpty"))->isVisible(), c.emptyText);
      ASSERT_TRUE(window.tap(QStringLiteral("phraseClose")));
    });
    // Closing the phrase dialog ends the flow there: no quiz follows and nothing is announced.
    EXPECT_EQ(window.find(QStringLiteral("phraseQuizDialog")), nullptr);
    EXPECT_TRUE(messages.isEmpty());
  }
}

TEST_F(PhraseFlowTest, APhraseErrorEndsTheFlowWithItsTextInRed) {
  Window window;
  phraseError = QStringLiteral("Conta ainda não carregada");
  // `runFlow` waits for normal completion, so the flow has to catch the exception and show its
  // text instead of passing it on.
  runFlow(window, [&] { ASSERT_TRUE(window.tap(QStringLiteral("confirmAccept"))); });
  ASSERT_EQ(messages.size(), 1);
  EXPECT_EQ(messages[0].text, QStringLiteral("Conta ainda não carregada"));
  EXPECT_EQ(messages[0].kind, SnackBars::Failure);
  EXPECT_EQ(window.find(QStringLiteral("phraseDialog")), nullptr);
}

TEST_F(PhraseFlowTest, PinAttemptsCountOnTheVaultsLadder) {
  await(vault->storeIdentity(BrindamelFFI::instance().generateIdentity()));
  // The other flow tests leave the vault without a PIN and meet the warning dialog. With a PIN
  // set, authentication goes through the PIN prompt.
  await(vault->setPin(kPin));
  Window window;
  QQuickItem* context = window.load("import QtQuick\nItem { anchors.fill: parent }");
  // One PIN typed into the prompt and confirmed with OK (or Enter).
  const auto attempt = [&](const QString& pin, bool enter) {
    auto outcome = start(PhraseBackupFlow::instance()._authenticate(context, nullptr), &window.window);
    QObject* field = window.waitForObject(QStringLiteral("pinField"));
    // EXPECT with an explicit return, because ASSERT needs a function that returns void and this
    // lambda returns a bool.
    EXPECT_NE(field, nullptr);
    if (!field) return false;
    field->setProperty("text", pin);
    if (pin == kPin) window.grab(QStringLiteral("pin_prompt"));
    if (enter) {
      // Emits the signal a text field gives on Enter, so this path leaves the OK button out.
      QMetaObject::invokeMethod(field, "accepted");
    } else {
      EXPECT_TRUE(window.tap(QStringLiteral("pinOk")));
    }
    EXPECT_TRUE(waitFor([&] { return outcome->done(); }, 10000));
    // Lets the old prompt disappear first; otherwise the next attempt could find this prompt's
    // `pinField` and type into it.
    waitFor([&] { return window.find(QStringLiteral("pinPromptDialog")) == nullptr; });
    // An attempt that never finished counts as allowed, which contradicts the steps that expect a
    // refusal. It then cannot pass for a correct "false".
    return outcome->value.value_or(true);
  };
  const QString wrong = QStringLiteral("PIN incorreto.");
  const QString lockedOut = QStringLiteral("Muitas tentativas erradas. Aguarde e tente de novo.");
  const struct {
    const char* name;
    QString pin;
    bool enter;
    qint64 advanceMsBefore;
    bool allowed;
    QString message;
    int failedAfter;
  } steps[] = {{"wrong", QStringLiteral("1111"), false, 0, false, wrong, 1},
               {"empty", QString(), true, 0, false, wrong, 2},
               {"third wrong starts a lock-out", QStringLiteral("0000"), false, 0, false, wrong, 3},
               {"right PIN while locked out", kPin, false, 1000, false, lockedOut, 3},
               {"right PIN after the lock-out", kPin, false, 5000, true, QString(), 0}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    messages.clear();
    // The advances add up. The third wrong PIN locks the vault; 1000 ms later the right PIN is
    // still refused and the count stays at 3; 5000 ms after that, 6000 ms in all, it is accepted
    // and the count returns to 0.
    now += step.advanceMsBefore;
    EXPECT_EQ(attempt(step.pin, step.enter), step.allowed);
    EXPECT_EQ(vault->failedAttempts(), step.failedAfter);
    if (step.message.isEmpty()) {
      EXPECT_TRUE(messages.isEmpty());
    } else {
      ASSERT_EQ(messages.size(), 1);
      EXPECT_EQ(messages[0].text, step.message);
      EXPECT_EQ(messages[0].kind, SnackBars::Failure);
    }
  }
  // "Cancelar" in the prompt: false, no message, nothing counted.
  messages.clear();
  // Runs after the successful step, so the count starts from 0 and any attempt counted by the
  // cancel would show.
  auto cancelled = start(PhraseBackupFlow::instance()._authenticate(context, nullptr), &window.window);
  ASSERT_TRUE(window.tap(QStringLiteral("pinCancel")));
  ASSERT_TRUE(waitFor([&] { return cancelled->done(); }));
  EXPECT_FALSE(*cancelled->value);
  EXPECT_TRUE(messages.isEmpty());
  EXPECT_EQ(vault->failedAttempts(), 0);
}

TEST_F(PhraseFlowTest, AClosedScreenEndsTheFlowSilently) {
  Window window;
  QQuickItem* context = window.load("import QtQuick\nItem { anchors.fill: parent }");
  // Started by hand and not through `runFlow`, since the test needs the context item itself in
  // order to delete it halfway.
  auto outcome = startVoid(PhraseBackupFlow::instance().showRecoveryPhraseFlow(context), &window.window);
  ASSERT_TRUE(window.tap(QStringLiteral("confirmAccept")));
  ASSERT_NE(window.waitForObject(QStringLiteral("phraseDialog")), nullptr);
  // Stands for the screen going away while the phrase is shown. The flow must still complete,
  // close its dialog, say nothing and leave the phrase unconfirmed.
  delete context;
  ASSERT_TRUE(waitFor([&] { return outcome->done(); }));
  EXPECT_TRUE(waitFor([&] { return window.find(QStringLiteral("phraseDialog")) == nullptr; }));
  EXPECT_TRUE(messages.isEmpty());
  EXPECT_FALSE(confirmed);
}

// --- Request, block and relay bars ---

class BarsTest : public ::testing::Test {
 protected:
  // Each action records its verb and the key it was given, so a test can compare `calls` as plain
  // text. The last entry supplies the relay list that the details dialog shows.
  void SetUp() override {
    AccountBars::instance().setDependenciesForTesting(
        {[this](QString key) { calls.append(QStringLiteral("accept ") + key); },
         [this](QString key) { calls.append(QStringLiteral("delete ") + key); },
         [this](QString key) { calls.append(QStringLiteral("block ") + key); },
         [this](QString key) { calls.append(QStringLiteral("unblock ") + key); },
         [this] { calls.append(QStringLiteral("reconnect")); },
         [] { return QStringList{QStringLiteral("https://relay.exemplo.net")}; }});
  }
  // The singleton outlives the fixture, and its callbacks capture `this`.
  void TearDown() override { AccountBars::instance().setDependenciesForTesting({}); }
  QStringList calls;
};

TEST_F(BarsTest, RequestBarRunsAnActionOnlyAfterItsConfirmation) {
  const struct {
    const char* name;
    const char* button;
    const char* answer;  // the confirmation's button, or null when none opens
    QString title;
    QStringList calls;
    // How many times the bar must emit `closed`: once after a confirmed delete or block, and not
    // at all after accepting or cancelling.
    int closed;
  } cases[] = {
      {"accept needs no confirmation", "requestAccept", nullptr, QString(), {QStringLiteral("accept k1")}, 0},
      {"delete cancelled", "requestDelete", "confirmCancel", QStringLiteral("Apagar conversa?"), {}, 0},
      {"delete confirmed", "requestDelete", "confirmAccept", QStringLiteral("Apagar conversa?"), {QStringLiteral("delete k1")}, 1},
      {"block cancelled", "requestBlock", "confirmCancel", QStringLiteral("Bloquear?"), {}, 0},
      {"block confirmed", "requestBlock", "confirmAccept", QStringLiteral("Bloquear?"), {QStringLiteral("block k1")}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The window is new for each case but `calls` belongs to the fixture, so it has to be emptied
    // here.
    calls.clear();
    Window window;
    QQuickItem* bar = window.load(R"(
      import QtQuick
      import Brindamel.Widgets
      MessageRequestBar {
        property int closedCount: 0
        width: parent.width; anchors.bottom: parent.bottom
        conversationKey: "k1"
        onClosed: closedCount++
      })");
    ASSERT_TRUE(window.tap(QString::fromLatin1(c.button)));
    if (c.answer) {
      ASSERT_NE(window.waitForObject(QStringLiteral("confirmDialog")), nullptr);
      EXPECT_EQ(window.find(QStringLiteral("confirmTitle"))->property("text").toString(), c.title);
      EXPECT_TRUE(window.find(QStringLiteral("confirmDialog"))->property("destructive").toBool());
      // While the question is open, nothing may have been carried out yet.
      EXPECT_TRUE(calls.isEmpty());
      if (QString::fromLatin1(c.name) == QStringLiteral("delete cancelled")) {
        const QImage shot = window.grab(QStringLiteral("confirm_delete"));
        auto* accept = window.find<QQuickItem>(QStringLiteral("confirmAccept"));
        if (testing::onScreen()) {
          // The destructive button is red.
          const QPointF inside = accept->mapToScene(QPointF(6, accept->height() / 2));
          // The sample lies 6 units in from the button's left edge at half its height. Scene
          // coordinates are device-independent while the image is in device pixels, hence the
          // scaling: at a ratio of 2, (6, 20) is read at (12, 40).
          EXPECT_EQ(shot.pixel((inside * window.window.effectiveDevicePixelRatio()).toPoint()), 0xFFFF5A5Fu);
        }
      }
      ASSERT_TRUE(window.tap(QString::fromLatin1(c.answer)));
      ASSERT_TRUE(waitFor([&] { return window.find(QStringLiteral("confirmDialog")) == nullptr; }));
    } else {
      // Gives a dialog opened by mistake time to appear; looking at once could miss it.
      testing::pump(50);
      EXPECT_EQ(window.find(QStringLiteral("confirmDialog")), nullptr);
    }
    // The result is ignored on purpose: if the time runs out, the two checks below fail and print
    // the actual values.
    waitFor([&] { return bar->property("closedCount").toInt() == c.closed && calls == c.calls; }, 1000);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(bar->property("closedCount").toInt(), c.closed);
  }
}

TEST_F(BarsTest, BlockedBarUnblocksAndRelayDetailsListTheRelays) {
  Window window;
  window.load(R"(
    import QtQuick
    import Brindamel.Widgets
    Column {
      width: parent.width
      BlockedAccountBar { width: parent.width; accountKey: "k2" }
    })");
  ASSERT_TRUE(window.tap(QStringLiteral("unblockButton")));
  // Unblocking asks no question, so the call is already recorded when the tap returns.
  EXPECT_EQ(calls, QStringList{QStringLiteral("unblock k2")});
  window.load(R"(
    import QtQuick
    import Brindamel.Widgets
    RelayDetailsDialog { Component.onCompleted: open() })");
  QObject* text = window.waitForObject(QStringLiteral("relayDetailsText"));
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->property("text").toString().startsWith(
      QStringLiteral("O Brindamel não está conseguindo falar com nenhum dos relays deste aparelho:\n"
                     "https://relay.exemplo.net\n\nEnquanto isso,")));
  ASSERT_TRUE(window.tap(QStringLiteral("relayDetailsRetry")));
  // `calls` still begins with the unblock from the first half of the test, so just the last entry
  // is compared.
  EXPECT_EQ(calls.last(), QStringLiteral("reconnect"));
}

}  // namespace
}  // namespace brindamel
