// The chat list's model over a conversation of 100,000 messages: applying a new message, an older
// page of 100 and a status change, each as row changes (never a reset). Each change is applied
// as the account names it (only the named rows and the ends are compared) and unnamed (the list
// compares the messages of its rows to find the changed ones, and makes rows only for those and
// the ends). Goals: a new message 1 ms, an older page 5 ms, a status change 0.5 ms, with the
// changes named; a few ms unnamed.
// The same three changes are then measured through the chat's view-model, from the account's
// change notice to the rows (the conversation read, its entries made and applied), as the screen
// meets them: the running account's notices name no messages, so `named` 0 is the product's path.
// Goal: a few ms for each of the three.
#include "fake_chat_source.h"

#include "platform/audio_io.h"
#include "screens/Chat/chat_message_list_model.h"
#include "screens/Chat/chat_view_model.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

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

// A chat's view-model open on a conversation of kMessages, and the account behind it.
struct OpenChat {
  testing::FakeChatSource source;
  std::unique_ptr<AudioClock> clock = makeSteadyAudioClock();
  CallAudioService audio{std::make_unique<NullAudioIo>(), makeSteadyAudioClock()};
  std::unique_ptr<ChatViewModel> chat;

  explicit OpenChat(int firstIndex = 0) {
    Conversation chatWithAna{.id = QStringLiteral("ana"), .name = QStringLiteral("Ana"), .peer = QStringLiteral("ana")};
    chatWithAna.messages = conversation(kMessages, firstIndex);
    source.conversations.insert(chatWithAna.id, std::move(chatWithAna));
    chat = std::make_unique<ChatViewModel>(&source, audio, *clock, [] { return kNow; });
    chat->setWidth(800);
    chat->setConversationKey(QStringLiteral("ana"));
  }
  std::vector<Message>& messages() { return source.conversations[QStringLiteral("ana")].messages; }
  // The account's change notice, naming `ids` when `named`.
  void notify(bool named, QSet<QString> ids) {
    source.changedIds = named ? std::optional<QSet<QString>>(std::move(ids)) : std::nullopt;
    source.notify();
  }
};

// One change through an open chat: `change` prepares it on the account (clock stopped) and gives
// the ids it touched; the notice to the rows is timed.
template <typename Change>
void throughChat(benchmark::State& state, int firstIndex, Change change) {
  const bool named = state.range(0) != 0;
  std::unique_ptr<OpenChat> open;
  for (auto _ : state) {
    state.PauseTiming();
    open.reset();
    open = std::make_unique<OpenChat>(firstIndex);
    QSet<QString> ids = change(open->messages());
    state.ResumeTiming();
    open->notify(named, std::move(ids));
  }
  state.counters["rows"] = open ? open->chat->messages()->rowCount() : 0;
}

void chatNewMessage(benchmark::State& state) {
  throughChat(state, 0, [](std::vector<Message>& messages) {
    messages.push_back(conversation(1, kMessages).front());
    return QSet<QString>{messages.back().id};
  });
}
BENCHMARK(chatNewMessage)->ArgName("named")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->Iterations(5);

void chatOlderPage(benchmark::State& state) {
  throughChat(state, 100, [](std::vector<Message>& messages) {
    QSet<QString> ids;
    std::vector<Message> page = conversation(100, 0);
    for (const Message& message : page) ids.insert(message.id);
    messages.insert(messages.begin(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
    return ids;
  });
}
BENCHMARK(chatOlderPage)->ArgName("named")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->Iterations(5);

void chatStatusChange(benchmark::State& state) {
  throughChat(state, 0, [](std::vector<Message>& messages) {
    messages.back().status = MessageStatus::delivered;
    return QSet<QString>{messages.back().id};
  });
}
BENCHMARK(chatStatusChange)->ArgName("named")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->Iterations(5);

}  // namespace
}  // namespace brindamel

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
