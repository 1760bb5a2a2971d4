// The chat list's model over a conversation of 100,000 messages: applying a new message, an older
// page of 100 and a status change, each as row changes (never a reset).
#include "screens/Chat/chat_message_list_model.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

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

void newMessage(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    ChatMessageListModel model;
    std::vector<ChatListEntry> entries = conversation(kMessages);
    model.apply(entries, {}, std::nullopt, kNow);
    entries.push_back(conversation(1, kMessages).front());
    state.ResumeTiming();
    model.apply(entries, {entries.back().message.id}, std::nullopt, kNow);
  }
}
BENCHMARK(newMessage)->Unit(benchmark::kMillisecond)->Iterations(5);

void olderPage(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    ChatMessageListModel model;
    std::vector<ChatListEntry> entries = conversation(kMessages, 100);
    model.apply(entries, {}, std::nullopt, kNow);
    std::vector<ChatListEntry> older = conversation(100, 0);
    older.insert(older.end(), entries.begin(), entries.end());
    state.ResumeTiming();
    model.apply(older, {}, std::nullopt, kNow);
  }
}
BENCHMARK(olderPage)->Unit(benchmark::kMillisecond)->Iterations(5);

void statusChange(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    ChatMessageListModel model;
    std::vector<ChatListEntry> entries = conversation(kMessages);
    model.apply(entries, {}, std::nullopt, kNow);
    entries.back().message.status = MessageStatus::delivered;
    state.ResumeTiming();
    model.apply(entries, {}, std::nullopt, kNow);
  }
}
BENCHMARK(statusChange)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace brindamel

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
