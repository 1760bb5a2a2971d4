// The home screen over a large account: 1,000 conversations of 100 messages each, held by a
// running account's service and read through its home source, as the screen reads them. Goals
// (UI thread, release): one incoming message reaches the conversation list within 0.5 ms, from
// the service's notice to the rows updated; a search keystroke over every message text within
// 10 ms; a new home screen (as after an account switch) shows its first frame within 300 ms.
#include "running_account.h"

#include "app_shell.h"
#include "screens/Home/conversation_list_model.h"
#include "screens/Home/home_controller.h"
#include "screens/Home/home_source.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTest>

#include <benchmark/benchmark.h>

#include <memory>

namespace brindamel {
namespace {

constexpr int kConversations = 1000;
constexpr int kMessagesEach = 100;

// The running account with 1,000 contacts and their conversations in memory.
class LargeAccount {
 public:
  LargeAccount() {
    BrindamelService& s = service();
    const QString me = s.accountKey();
    const qint64 start = QDateTime(QDate(2026, 12, 1), QTime(8, 0)).toMSecsSinceEpoch();
    for (int c = 0; c < kConversations; ++c) {
      const QString key = QStringLiteral("%1").arg(c + 1, 64, 16, QLatin1Char('0'));
      Contact contact = Contact::withKey(key);
      contact.profileName = QStringLiteral("Pessoa %1").arg(c);
      s.contactsByKey.insert(key, contact);
      Conversation conversation{.id = key, .name = contact.displayName(), .peer = key};
      for (int m = 0; m < kMessagesEach; ++m) {
        const bool mine = m % 2 == 0;
        conversation.messages.emplace_back(
            QStringLiteral("c%1m%2").arg(c).arg(m), mine ? me : key, mine ? key : me,
            QStringLiteral("mensagem %1 da conversa %2, com algum texto a mais").arg(m).arg(c),
            fromMillis(start + qint64(m) * 60000 + c), mine, MessageStatus::read);
      }
      s.conversationsByKey.insert(key, std::move(conversation));
      keys.append(key);
    }
    s._notify();  // the whole account, as after the start-up load
    source = std::make_unique<ServiceHomeSource>(s);
  }

  BrindamelService& service() { return *_running.service; }
  bool ready() const { return _running.ready(); }

  // A new message from the peer of the n-th conversation, stored and named as the incoming road
  // stores and names it; the notice is left to the caller.
  void receive(int n, qint64 atMs) {
    BrindamelService& s = service();
    const QString& key = keys.at(n % keys.size());
    const QString id = QStringLiteral("novo%1").arg(++_received);
    s.conversationsByKey[key].insertChronological(
        Message(id, key, s.accountKey(), QStringLiteral("Olá de novo"), fromMillis(atMs), false, MessageStatus::delivered));
    s._change().insertMessage(key, id);
    s._change().touchPresence(key);
  }

  QStringList keys;
  std::unique_ptr<ServiceHomeSource> source;

 private:
  bench::RunningAccount _running;
  int _received = 0;
};

LargeAccount& account() {
  static LargeAccount* const large = new LargeAccount;  // lives until the process ends
  return *large;
}

// One incoming message: the service's notice, its unread count and the list's rows. `named` 0
// announces the same message as a notice that names nothing (what every notice was before the
// service named its changes): the counts are rebuilt and every row re-read.
void BM_IncomingMessageUpdatesConversationList(benchmark::State& state) {
  LargeAccount& large = account();
  if (!large.ready()) {
    state.SkipWithError("the account did not start");
    return;
  }
  const bool named = state.range(0) != 0;
  ConversationListModel model;
  model.setSource(large.source.get());
  qint64 at = QDateTime(QDate(2026, 12, 20), QTime(8, 0)).toMSecsSinceEpoch();
  int n = 0;
  for (auto _ : state) {
    large.receive(n, ++at);
    if (!named) large.service()._change().everything = true;
    QElapsedTimer timer;
    timer.start();
    large.service()._notify();
    state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    n += 37;
  }
  state.counters["rows"] = model.count();
}
BENCHMARK(BM_IncomingMessageUpdatesConversationList)
    ->ArgName("named")->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SearchKeystrokeOverEveryMessage(benchmark::State& state) {
  LargeAccount& large = account();
  if (!large.ready()) {
    state.SkipWithError("the account did not start");
    return;
  }
  ConversationListModel model;
  model.setSource(large.source.get());
  const QStringList keystrokes = {QStringLiteral("t"), QStringLiteral("te"), QStringLiteral("tex"),
                                  QStringLiteral("text"), QStringLiteral("texto z")};
  int k = 0;
  for (auto _ : state) {
    model.setQuery(keystrokes[k % keystrokes.size()]);
    ++k;
  }
  state.counters["rows"] = model.count();
}
BENCHMARK(BM_SearchKeystrokeOverEveryMessage)->Unit(benchmark::kMillisecond);

void BM_NewHomeScreenFirstFrame(benchmark::State& state) {
  LargeAccount& large = account();
  if (!large.ready()) {
    state.SkipWithError("the account did not start");
    return;
  }
  HomeController::skipStartupUpdateCheckForTesting(true);
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQuickWindow window;
  window.resize(1280, 720);
  window.show();
  (void)QTest::qWaitForWindowExposed(&window);
  QQmlComponent component(&engine);
  component.setData(R"(
      import QtQuick
      import QtQuick.Controls
      import Brindamel.Screens.Home
      StackView { property var account; initialItem: HomeScreen { source: account } })",
                    QUrl(QStringLiteral("qrc:/home_bench.qml")));
  for (auto _ : state) {
    QElapsedTimer timer;
    timer.start();
    bool swapped = false;
    auto connection = QObject::connect(&window, &QQuickWindow::frameSwapped, [&] { swapped = true; });
    QQuickItem* root = qobject_cast<QQuickItem*>(component.beginCreate(engine.rootContext()));
    root->setProperty("account", QVariant::fromValue<QObject*>(large.source.get()));
    root->setParentItem(window.contentItem());
    component.completeCreate();
    root->setSize(window.size());
    while (!swapped) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    QObject::disconnect(connection);
    delete root;
    QCoreApplication::processEvents();
  }
}
BENCHMARK(BM_NewHomeScreenFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace brindamel

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QStandardPaths::setTestModeEnabled(true);
  QGuiApplication app(argc, argv);
  brindamel::applyControlsTheme();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
