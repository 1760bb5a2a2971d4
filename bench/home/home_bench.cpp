// The home screen over a large account: 1,000 conversations of 100 messages each. Goals (UI
// thread, release): one incoming message updates the conversation list within 2 ms; a search
// keystroke over every message text within 50 ms; a new home screen (as after an account
// switch) shows its first frame within 300 ms.
#include "fake_home_source.h"

#include "app_shell.h"
#include "screens/Home/conversation_list_model.h"
#include "screens/Home/home_controller.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMap>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTest>

#include <benchmark/benchmark.h>

#include <algorithm>

namespace brindamel {
namespace {

constexpr int kConversations = 1000;
constexpr int kMessagesEach = 100;

// An account held as the service holds it: conversations in a map by key, listed in display
// order on every read (by reference, as the home screen's account source reads the service).
class LargeAccount final : public testing::FakeHomeSource {
 public:
  LargeAccount() {
    const qint64 start = QDateTime(QDate(2026, 12, 1), QTime(8, 0)).toMSecsSinceEpoch();
    for (int c = 0; c < kConversations; ++c) {
      const QString key = testing::accountKey(QString::number(c, 16).rightJustified(4, '0'));
      Conversation conversation = testing::oneToOne(key, QStringLiteral("Pessoa %1").arg(c));
      for (int m = 0; m < kMessagesEach; ++m) {
        const qint64 at = start + qint64(m) * 60000 + c;
        conversation.messages.push_back(testing::message(
            QStringLiteral("mensagem %1 da conversa %2, com algum texto a mais").arg(m).arg(c), m % 2 == 0,
            MessageStatus::read, at));
      }
      byKey.insert(key, std::move(conversation));
      keys.append(key);
    }
  }
  QList<Conversation> conversations() const override {
    QList<Conversation> list;
    list.reserve(byKey.size());
    for (const Conversation& conversation : byKey) list.append(conversation);
    std::stable_sort(list.begin(), list.end(), [](const Conversation& a, const Conversation& b) {
      return a.messages.back().timestamp > b.messages.back().timestamp;
    });
    return list;
  }
  QList<const Conversation*> conversationRefs() const override {
    QList<const Conversation*> list;
    list.reserve(byKey.size());
    for (const Conversation& conversation : byKey) list.append(&conversation);
    std::stable_sort(list.begin(), list.end(), [](const Conversation* a, const Conversation* b) {
      return a->messages.back().timestamp > b->messages.back().timestamp;
    });
    return list;
  }
  std::optional<Conversation> conversation(const QString& key) const override {
    if (!byKey.contains(key)) return std::nullopt;
    return byKey.value(key);
  }
  // A new message from the peer of the n-th conversation.
  void receive(int n, qint64 atMs) {
    Conversation& conversation = byKey[keys.at(n % keys.size())];
    conversation.messages.push_back(testing::message(QStringLiteral("Olá de novo"), false, MessageStatus::delivered, atMs));
    notify();
  }

  QMap<QString, Conversation> byKey;
  QStringList keys;
};

LargeAccount& account() {
  static LargeAccount large;
  return large;
}

void BM_IncomingMessageUpdatesConversationList(benchmark::State& state) {
  LargeAccount& large = account();
  ConversationListModel model;
  model.setSource(&large);
  qint64 at = QDateTime(QDate(2026, 12, 20), QTime(8, 0)).toMSecsSinceEpoch();
  int n = 0;
  for (auto _ : state) {
    large.receive(n, ++at);  // the model refreshes on the change signal
    n += 37;
  }
  state.counters["rows"] = model.count();
}
BENCHMARK(BM_IncomingMessageUpdatesConversationList)->Unit(benchmark::kMillisecond);

// For comparison: the service's copying list of every conversation, which the home screen no
// longer reads on each change.
void BM_AccountConversationsCopy(benchmark::State& state) {
  LargeAccount& large = account();
  for (auto _ : state) benchmark::DoNotOptimize(large.conversations());
}
BENCHMARK(BM_AccountConversationsCopy)->Unit(benchmark::kMillisecond);

void BM_SearchKeystrokeOverEveryMessage(benchmark::State& state) {
  LargeAccount& large = account();
  ConversationListModel model;
  model.setSource(&large);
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
    root->setProperty("account", QVariant::fromValue<QObject*>(&large));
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
