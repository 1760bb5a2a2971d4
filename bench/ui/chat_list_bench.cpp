// The chat list's model over a conversation of 100,000 messages: applying a new message, an older
// page of 100 and a status change, each as row changes (never a reset). Each change is applied
// as the account names it (only the named rows and the ends are compared) and, for reference,
// unnamed (every row compared). Goals: a new message 1 ms, an older page 5 ms, a status change
// 0.5 ms, with the changes named.
#include "screens/Chat/chat_message_list_model.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <optional>
#include <vector>

namespace brindamel {
namespace {

constexpr int kMessages = 100000;
const QDateTime kNow(QDate(2026, 5, 20), QTime(15, 0));

std::vector<ChatListEntry> conversation(int count, int firstIndex = 0) {
  std::vector<ChatListEntry> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = firstIndex; i < firstIndex + count; ++i) {
    Message message(QStringLiteral("m%1").arg(i), i % 3 == 0 ? QStringLiteral("me") : QStringLiteral("ana"),
                    QStringLiteral("x"), QStringLiteral("mensagem %1").arg(i),
                    fromQDateTime(kNow.addSecs(-kMessages + i)), i % 3 == 0, MessageStatus::read);
    out.push_back({std::move(message), QStringLiteral("Ana")});
  }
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
  std::vector<ChatListEntry> entries;
  for (auto _ : state) {
    state.PauseTiming();
    // The last round's rows go while the clock is stopped.
    kept.reset();
    auto& model = kept.emplace();
    entries = conversation(kMessages);
    model.apply(entries, {}, std::nullopt, kNow);
    entries.push_back(conversation(1, kMessages).front());
    state.ResumeTiming();
    model.apply(entries, {entries.back().message.id}, std::nullopt, kNow,
                naming(named, {entries.back().message.id}));
  }
}
BENCHMARK(newMessage)->ArgName("named")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->Iterations(5);

void olderPage(benchmark::State& state) {
  std::vector<ChatListEntry> older;
  const bool named = state.range(0) != 0;
  std::optional<ChatMessageListModel> kept;
  std::vector<ChatListEntry> entries;
  for (auto _ : state) {
    state.PauseTiming();
    // The last round's rows go while the clock is stopped.
    kept.reset();
    auto& model = kept.emplace();
    entries = conversation(kMessages, 100);
    model.apply(entries, {}, std::nullopt, kNow);
    older = conversation(100, 0);
    older.insert(older.end(), entries.begin(), entries.end());
    state.ResumeTiming();
    model.apply(older, {}, std::nullopt, kNow, naming(named, {}));
  }
}
BENCHMARK(olderPage)->ArgName("named")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->Iterations(5);

void statusChange(benchmark::State& state) {
  const bool named = state.range(0) != 0;
  std::optional<ChatMessageListModel> kept;
  std::vector<ChatListEntry> entries;
  for (auto _ : state) {
    state.PauseTiming();
    // The last round's rows go while the clock is stopped.
    kept.reset();
    auto& model = kept.emplace();
    entries = conversation(kMessages);
    model.apply(entries, {}, std::nullopt, kNow);
    entries.back().message.status = MessageStatus::delivered;
    state.ResumeTiming();
    model.apply(entries, {}, std::nullopt, kNow, naming(named, {entries.back().message.id}));
  }
}
BENCHMARK(statusChange)->ArgName("named")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->Iterations(5);

}  // namespace
}  // namespace brindamel

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
