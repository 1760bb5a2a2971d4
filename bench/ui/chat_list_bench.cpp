// The chat list's model over a conversation of 100,000 messages: applying a new message, an older
// page of 100 and a status change, each as row changes (never a reset). Each change is applied
// as the account names it (only the named rows and the ends are compared) and unnamed (the list
// compares the messages of its rows to find the changed ones, and makes rows only for those and
// the ends). Goals: a new message 1 ms, an older page 5 ms, a status change 0.5 ms, with the
// changes named; a few ms unnamed.
// The same three changes are then measured through a running account's service and the chat's
// view-model over it, from the service's change notice to the rows (the conversation read, its
// entries made and applied), as the screen meets them. Goals: a new message 1 ms, an older page
// 3 ms, a status change 0.5 ms. `named` 0 announces the same change as a notice that names
// nothing, as every notice did before the service named its changes.
#include "running_account.h"

#include "platform/audio_io.h"
#include "screens/Chat/chat_message_list_model.h"
#include "screens/Chat/chat_view_model.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace brindamel {
namespace {

constexpr int kMessages = 100000;
const QDateTime kNow(QDate(2026, 5, 20), QTime(15, 0));

std::vector<Message> conversation(int count, int firstIndex = 0) {
  std::vector<Message> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = firstIndex; i < firstIndex + count; ++i) {
    out.emplace_back(QStringLiteral("m%1").arg(i), i % 3 == 0 ? QStringLiteral("me") : QStringLiteral("ana"),
                     QStringLiteral("x"), QStringLiteral("mensagem %1").arg(i),
                     fromQDateTime(kNow.addSecs(-kMessages + i)), i % 3 == 0, MessageStatus::read);
  }
  return out;
}

// The list's entries over `messages`, which they point into.
std::vector<ChatListEntry> entriesOf(const std::vector<Message>& messages) {
  std::vector<ChatListEntry> out;
  out.reserve(messages.size());
  const QString name = QStringLiteral("Ana");
  for (const Message& message : messages) out.push_back({&message, name});
  return out;
}

ChatListChange naming(bool named, QSet<QString> ids) {
  ChatListChange change;
  if (named) change.changedIds = std::move(ids);
  return change;
}

void newMessage(benchmark::State& state) {
  const bool named = state.range(0) != 0;
  std::optional<ChatMessageListModel> kept;
  std::vector<Message> messages;
  for (auto _ : state) {
    state.PauseTiming();
    // The last round's rows go while the clock is stopped.
    kept.reset();
    auto& model = kept.emplace();
    messages = conversation(kMessages);
    model.apply(entriesOf(messages), {}, std::nullopt, kNow);
    messages.push_back(conversation(1, kMessages).front());
    const std::vector<ChatListEntry> entries = entriesOf(messages);
    state.ResumeTiming();
    model.apply(entries, {messages.back().id}, std::nullopt, kNow, naming(named, {messages.back().id}));
  }
}
BENCHMARK(newMessage)->ArgName("named")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->Iterations(5);

void olderPage(benchmark::State& state) {
  const bool named = state.range(0) != 0;
  std::optional<ChatMessageListModel> kept;
  std::vector<Message> messages;
  std::vector<Message> older;
  for (auto _ : state) {
    state.PauseTiming();
    // The last round's rows go while the clock is stopped.
    kept.reset();
    auto& model = kept.emplace();
    messages = conversation(kMessages, 100);
    model.apply(entriesOf(messages), {}, std::nullopt, kNow);
    older = conversation(100, 0);
    older.insert(older.end(), messages.begin(), messages.end());
    const std::vector<ChatListEntry> entries = entriesOf(older);
    state.ResumeTiming();
    model.apply(entries, {}, std::nullopt, kNow, naming(named, {}));
  }
}
BENCHMARK(olderPage)->ArgName("named")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->Iterations(5);

void statusChange(benchmark::State& state) {
  const bool named = state.range(0) != 0;
  std::optional<ChatMessageListModel> kept;
  std::vector<Message> messages;
  for (auto _ : state) {
    state.PauseTiming();
    // The last round's rows go while the clock is stopped.
    kept.reset();
    auto& model = kept.emplace();
    messages = conversation(kMessages);
    model.apply(entriesOf(messages), {}, std::nullopt, kNow);
    messages.back().status = MessageStatus::delivered;
    const std::vector<ChatListEntry> entries = entriesOf(messages);
    state.ResumeTiming();
    model.apply(entries, {}, std::nullopt, kNow, naming(named, {messages.back().id}));
  }
}
BENCHMARK(statusChange)->ArgName("named")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->Iterations(5);

// A chat's view-model open on a conversation of kMessages, held by a running account's service.
struct OpenChat {
  bench::RunningAccount running;
  std::unique_ptr<ServiceChatSource> source;
  std::unique_ptr<AudioClock> clock = makeSteadyAudioClock();
  CallAudioService audio{std::make_unique<NullAudioIo>(), makeSteadyAudioClock()};
  std::unique_ptr<ChatViewModel> chat;
  int nextIndex = kMessages;  // past the newest
  int olderIndex = 0;
  const QString key = QStringLiteral("%1").arg(7, 64, 16, QLatin1Char('0'));

  OpenChat() {
    BrindamelService& s = service();
    Contact ana = Contact::withKey(key);
    ana.profileName = QStringLiteral("Ana");
    s.contactsByKey.insert(key, ana);
    Conversation chatWithAna{.id = key, .name = QStringLiteral("Ana"), .peer = key};
    chatWithAna.messages = conversation(kMessages, 1000000);
    s.conversationsByKey.insert(key, std::move(chatWithAna));
    s._notify();
    source = std::make_unique<ServiceChatSource>(s);
    chat = std::make_unique<ChatViewModel>(source.get(), audio, *clock, [] { return kNow; });
    chat->setWidth(800);
    chat->setConversationKey(key);
  }
  BrindamelService& service() { return *running.service; }
  std::vector<Message>& messages() { return service().conversationsByKey[key].messages; }
};

OpenChat& openChat() {
  static OpenChat* const open = new OpenChat;  // lives until the process ends
  return *open;
}

// One change through the open chat: `change` makes it on the account and names it, as the
// service's path does (clock stopped); the service's notice to the rows is timed.
template <typename Change>
void throughChat(benchmark::State& state, Change change) {
  const bool named = state.range(0) != 0;
  OpenChat& open = openChat();
  if (!open.running.ready()) {
    state.SkipWithError("the account did not start");
    return;
  }
  for (auto _ : state) {
    change(open);
    if (!named) open.service()._change().everything = true;
    QElapsedTimer timer;
    timer.start();
    open.service()._notify();
    state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
  }
  state.counters["rows"] = open.chat->messages()->rowCount();
}

void chatNewMessage(benchmark::State& state) {
  throughChat(state, [](OpenChat& open) {
    Message message = conversation(1, 1000000 + open.nextIndex++).front();
    const QString id = message.id;
    open.messages().push_back(std::move(message));
    open.service()._change().insertMessage(open.key, id);
  });
}
BENCHMARK(chatNewMessage)->ArgName("named")->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

void chatOlderPage(benchmark::State& state) {
  throughChat(state, [](OpenChat& open) {
    open.olderIndex += 100;
    std::vector<Message> page = conversation(100, 1000000 - open.olderIndex);
    for (const Message& message : page) open.service()._change().insertMessage(open.key, message.id);
    auto& messages = open.messages();
    messages.insert(messages.begin(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
  });
}
BENCHMARK(chatOlderPage)->ArgName("named")->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

void chatStatusChange(benchmark::State& state) {
  throughChat(state, [](OpenChat& open) {
    auto& messages = open.messages();
    auto mine = std::find_if(messages.rbegin(), messages.rend(), [](const Message& m) { return m.isMine; });
    mine->status = mine->status == MessageStatus::read ? MessageStatus::delivered : MessageStatus::read;
    open.service()._change().changeMessage(open.key, mine->id);
  });
}
BENCHMARK(chatStatusChange)->ArgName("named")->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

}  // namespace
}  // namespace brindamel

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStandardPaths::setTestModeEnabled(true);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
