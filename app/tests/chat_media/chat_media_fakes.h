// Stand-ins for the chat media tests: a chat that records what it was asked to do, a sound device
// driven by hand, a clock moved by hand, and a native media channel that answers from a script.
#pragma once

#include "platform/audio_io.h"
#include "platform/native_media_channel.h"
#include "screens/Chat/chat_voice_host.h"
#include "services/call_audio_service.h"

#include <QByteArray>
#include <QList>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace brindamel::testing {

class FakeChatHost final : public ChatVoiceHost {
 public:
  struct Sent {
    QString name;
    QString type;  // "audio" inline; the attachment's type otherwise
    QByteArray bytes;
    std::optional<qint64> seconds;
    bool asAttachment = false;
  };

  bool shown = true;
  // Media per message id; absent ids load none.
  std::map<QString, QByteArray> media;
  // While set, loads wait until `releaseLoads` is called.
  bool holdLoads = false;
  int loads = 0;
  std::vector<Sent> sent;
  QStringList notices;
  QList<std::chrono::milliseconds> noticeDurations;
  QList<HapticKind> haptics;

  void releaseLoads() { holdLoads = false; }

  bool isShown() const override { return shown; }
  QCoro::Task<std::optional<QByteArray>> loadMedia(Message message) override;
  QCoro::Task<void> sendInline(QString caption, QByteArray note, qint64 seconds) override;
  QCoro::Task<void> sendAttachment(QString name, QString type, QByteArray bytes,
                                   std::optional<qint64> durationSeconds) override;
  void showNotice(QString text, std::chrono::milliseconds duration) override;
  void haptic(HapticKind kind) override { haptics.append(kind); }
};

class FakeAudioIo final : public AudioIo {
 public:
  bool hasMicrophone = true;
  // While set, opening the microphone waits until `releaseCapture` is called.
  bool holdCaptureStart = false;
  bool captureOpen = false;
  int captureStarts = 0;
  int captureStartsAnswered = 0;
  ChunkHandler onChunk;
  std::optional<QByteArray> playing;
  EndHandler onEnd;

  void releaseCapture() { holdCaptureStart = false; }
  void sendChunk(const QByteArray& chunk) {
    if (captureOpen && onChunk) onChunk(chunk);
  }

  QCoro::Task<bool> startCapture(ChunkHandler handler) override;
  void stopCapture() override {
    captureOpen = false;
    onChunk = nullptr;
  }
  // No speaker: playback progress follows the clock.
  bool startPlayback(QByteArray, EndHandler) override { return false; }
  std::optional<std::chrono::microseconds> playedTime() const override { return std::nullopt; }
  void stopPlayback() override {}
};

class VirtualClock final : public AudioClock {
 public:
  std::chrono::milliseconds now() const override { return _now; }
  std::unique_ptr<Ticker> every(std::chrono::milliseconds interval,
                                std::function<void()> onTick) override;
  // Moves time on, running the ticks due on the way in time order.
  void advance(std::chrono::milliseconds duration);
  int liveTickers() const;

 private:
  struct Entry {
    std::chrono::milliseconds interval;
    std::chrono::milliseconds due;
    std::function<void()> onTick;
    bool alive = true;
  };
  struct Handle final : Ticker {
    explicit Handle(std::shared_ptr<Entry> e) : entry(std::move(e)) {}
    ~Handle() override { entry->alive = false; }
    std::shared_ptr<Entry> entry;
  };
  std::chrono::milliseconds _now{1000};
  std::vector<std::shared_ptr<Entry>> _entries;
};

// Answers each method with the reply set for it (an invalid QVariant is a null reply); a method
// listed in `failing` throws; `hold` keeps a method's call waiting until released.
class ScriptedChannel final : public NativeMediaChannel {
 public:
  std::map<QString, QVariant> replies;
  QStringList failing;
  QStringList held;
  struct Call {
    QString method;
    QVariantMap arguments;
  };
  std::vector<Call> calls;

  void release(const QString& method) { held.removeAll(method); }
  int count(const QString& method) const;

  QCoro::Task<QVariant> invoke(QString method, QVariantMap arguments) override;
};

// Runs the event loop until `done` holds or `timeout` passes; whether it holds.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Lets queued work (workers' results, posted events) land.
void settle();

// `samples` of a constant level as PCM16.
QByteArray pcmOf(qsizetype samples, qint16 level = 1000);

Message voiceMessage(const QString& id);

}  // namespace brindamel::testing
