#include "chat_media_fakes.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QElapsedTimer>
#include <QtEndian>

namespace brindamel::testing {

using namespace std::chrono_literals;

QCoro::Task<std::optional<QByteArray>> FakeChatHost::loadMedia(Message message) {
  ++loads;
  while (holdLoads) co_await QCoro::sleepFor(1ms);
  const auto found = media.find(message.id);
  if (found == media.end()) co_return std::nullopt;
  // A copy made here: QCoro moves from an lvalue of another type handed to co_return.
  co_return std::optional<QByteArray>(found->second);
}

QCoro::Task<void> FakeChatHost::sendInline(QString caption, QByteArray note, qint64 seconds) {
  sent.push_back({caption, QStringLiteral("audio"), note, seconds, /*asAttachment=*/false});
  co_return;
}

QCoro::Task<void> FakeChatHost::sendAttachment(QString name, QString type, QByteArray bytes,
                                               std::optional<qint64> durationSeconds) {
  sent.push_back({name, type, bytes, durationSeconds, /*asAttachment=*/true});
  co_return;
}

void FakeChatHost::showNotice(QString text, std::chrono::milliseconds duration) {
  notices.append(text);
  noticeDurations.append(duration);
}

QCoro::Task<bool> FakeAudioIo::startCapture(ChunkHandler handler) {
  ++captureStarts;
  while (holdCaptureStart) co_await QCoro::sleepFor(1ms);
  ++captureStartsAnswered;
  if (!hasMicrophone) co_return false;
  captureOpen = true;
  onChunk = std::move(handler);
  co_return true;
}

std::unique_ptr<AudioClock::Ticker> VirtualClock::every(std::chrono::milliseconds interval,
                                                        std::function<void()> onTick) {
  auto entry = std::make_shared<Entry>(Entry{interval, _now + interval, std::move(onTick)});
  _entries.push_back(entry);
  return std::make_unique<Handle>(entry);
}

void VirtualClock::advance(std::chrono::milliseconds duration) {
  const auto target = _now + duration;
  for (;;) {
    std::shared_ptr<Entry> next;
    for (const auto& entry : _entries) {
      if (entry->alive && entry->due <= target && (!next || entry->due < next->due)) next = entry;
    }
    if (!next) break;
    _now = next->due;
    next->due += next->interval;
    const auto tick = next->onTick;
    tick();
  }
  _now = target;
  std::erase_if(_entries, [](const auto& entry) { return !entry->alive; });
}

int VirtualClock::liveTickers() const {
  int live = 0;
  for (const auto& entry : _entries) live += entry->alive ? 1 : 0;
  return live;
}

int ScriptedChannel::count(const QString& method) const {
  int n = 0;
  for (const auto& call : calls) n += call.method == method ? 1 : 0;
  return n;
}

QCoro::Task<QVariant> ScriptedChannel::invoke(QString method, QVariantMap arguments) {
  calls.push_back({method, arguments});
  while (held.contains(method)) co_await QCoro::sleepFor(1ms);
  if (failing.contains(method)) {
    throw NativeMediaError(QStringLiteral("Falha do serviço de mídia."));
  }
  const auto reply = replies.find(method);
  co_return reply == replies.end() ? QVariant() : reply->second;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!done()) {
    if (elapsed.elapsed() > timeout.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

void settle() {
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
}

QByteArray pcmOf(qsizetype samples, qint16 level) {
  QByteArray pcm(samples * 2, Qt::Uninitialized);
  for (qsizetype i = 0; i < samples; ++i) {
    qToLittleEndian<qint16>(static_cast<qint16>(i % 2 == 0 ? level : -level), pcm.data() + 2 * i);
  }
  return pcm;
}

Message voiceMessage(const QString& id) {
  return Message(id, QStringLiteral("peer"), QStringLiteral("me"), QString(),
                 fromMillis(1700000000000), /*isMine=*/false,
                 MessageStatus::delivered,
                 {.attachmentType = QStringLiteral("audio"),
                  .attachmentName = QStringLiteral("Mensagem de voz (0:02)")});
}

}  // namespace brindamel::testing
