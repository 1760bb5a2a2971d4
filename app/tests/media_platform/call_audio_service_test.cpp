// The call-audio service's rules on a fake sound device and a virtual clock: what starts and
// stops the microphone, how progress and completion follow the speaker (or the clock without
// one), and that nothing of a stopped or replaced playback reaches its caller.
#include "media_platform_support.h"

#include "services/call_audio_service.h"
#include "utils/voice_codec.h"

#include "await_task.h"

#include <QCoro/QCoroTimer>
#include <QObject>
#include <QSemaphore>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>

namespace brindamel {
namespace {

using namespace std::chrono_literals;
using testing::await;

// A sound device driven by hand. Tests set what it has, hand it microphone bytes with sendChunk,
// and move the speaker by setting played and calling endOfData; neither moves with the virtual
// clock. The start counters also count attempts that fail, so 0 shows that the service never
// asked.
class FakeAudioIo final : public AudioIo {
 public:
  bool hasMicrophone = true;
  bool hasSpeaker = true;
  bool holdCaptureStart = false;  // the microphone opens only when released
  bool captureStartReleased = false;

  bool captureOpen = false;
  int captureStarts = 0;
  ChunkHandler onChunk;

  std::optional<QByteArray> playing;
  EndHandler onEnd;
  std::chrono::microseconds played{0};
  int playbackStarts = 0;

  QCoro::Task<bool> startCapture(ChunkHandler handler) override {
    ++captureStarts;
    while (holdCaptureStart && !captureStartReleased) co_await QCoro::sleepFor(1ms);
    if (!hasMicrophone) co_return false;
    // Opening after the wait takes no notice of a stopCapture made meanwhile: the microphone then
    // opens all the same, and the service has to close it.
    captureOpen = true;
    onChunk = std::move(handler);
    co_return true;
  }
  void stopCapture() override {
    captureOpen = false;
    onChunk = nullptr;
  }
  bool startPlayback(QByteArray pcm, EndHandler handler) override {
    // A new playback drops the old one's end handler without calling it.
    stopPlayback();
    ++playbackStarts;
    if (!hasSpeaker) return false;
    playing = std::move(pcm);
    onEnd = std::move(handler);
    played = 0us;
    return true;
  }
  std::optional<std::chrono::microseconds> playedTime() const override {
    if (!playing) return std::nullopt;
    return played;
  }
  void stopPlayback() override {
    playing.reset();
    onEnd = nullptr;
  }

  void sendChunk(const QByteArray& chunk) {
    // After stopCapture the fake itself drops the chunk, so bytes sent late never reach the
    // service.
    if (captureOpen && onChunk) onChunk(chunk);
  }
  void endOfData() {
    // The handler is taken out before it runs: a second call does nothing, and the handler may
    // start or stop a playback without destroying itself while it runs. playing stays set, so
    // tests can still look at the PCM.
    if (onEnd) std::exchange(onEnd, nullptr)();
  }
};

// Time that moves only in advance(), so ticks run on the calling thread at exact times. An entry
// is shared between the list and its Handle; destroying the Handle marks the entry dead, and the
// list keeps but skips it.
class VirtualClock final : public AudioClock {
 public:
  std::chrono::milliseconds now() const override { return _now; }

  std::unique_ptr<Ticker> every(std::chrono::milliseconds interval,
                                std::function<void()> onTick) override {
    auto entry = std::make_shared<Entry>(Entry{interval, _now + interval, std::move(onTick)});
    _entries.push_back(entry);
    return std::make_unique<Handle>(entry);
  }

  // Moves time on by `duration`, running each tick that falls due on the way, in time order.
  void advance(std::chrono::milliseconds duration) {
    const auto target = _now + duration;
    for (;;) {
      std::shared_ptr<Entry> next;
      for (const auto& entry : _entries) {
        // A tick due exactly at the target still runs: from 1000, advance(500ms) with a 100 ms
        // ticker gives ticks at 1100 to 1500. On equal times the ticker added first goes first.
        if (entry->alive && entry->due <= target && (!next || entry->due < next->due)) next = entry;
      }
      if (!next) break;
      // Inside a tick, now() must read that tick's own due time. The next due time is set before
      // the tick runs, and the list is searched afresh each round, since a tick may add or end
      // tickers.
      _now = next->due;
      next->due += next->interval;
      const auto tick = next->onTick;
      tick();
    }
    _now = target;
  }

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

// Keeps the workers' pool busy, so a note's decode waits in its queue until released.
class DecodeHeld {
 public:
  DecodeHeld() : _state(std::make_shared<State>()) {
    _state->threads = QThreadPool::globalInstance()->maxThreadCount();
    for (int i = 0; i < _state->threads; ++i) {
      // The blockers share the semaphores, which outlive this object while they return.
      QThreadPool::globalInstance()->start([state = _state] {
        state->started.release();
        state->gate.acquire();
      });
    }
    // Waits until every blocker sits in a pool thread; before that, a free thread could take up
    // the decode.
    _state->started.acquire(_state->threads);
  }
  ~DecodeHeld() { release(); }
  void release() {
    // The destructor calls this again, so the permits must be given only once. That second call
    // also frees the pool when a test returns early.
    if (!_state->released) _state->gate.release(_state->threads);
    _state->released = true;
  }

 private:
  struct State {
    int threads = 0;
    QSemaphore started;
    QSemaphore gate;
    bool released = false;
  };
  std::shared_ptr<State> _state;
};

// Records what one caller saw. The handlers hold a pointer to this object, so it must neither move
// nor go away before their last call.
struct Events {
  QList<double> progress;
  int completions = 0;
  CallAudioService::ProgressHandler onProgress() {
    return [this](double p) { progress.append(p); };
  }
  CallAudioService::CompletionHandler onComplete() {
    return [this] { ++completions; };
  }
};

// Builds the service on the two fakes and keeps plain pointers to them, taken before ownership
// moves; they are good only while the service holds the fakes.
struct Fixture {
  FakeAudioIo* audio = nullptr;
  VirtualClock* clock = nullptr;
  std::unique_ptr<CallAudioService> service;

  Fixture() {
    auto io = std::make_unique<FakeAudioIo>();
    auto time = std::make_unique<VirtualClock>();
    audio = io.get();
    clock = time.get();
    service = std::make_unique<CallAudioService>(std::move(io), std::move(time));
  }
};

QByteArray silence(int samples) { return QByteArray(samples * 2, '\0'); }

TEST(CallAudioService, PlaybackFollowsSpeakerOrClock) {
  struct Row {
    const char* name;
    bool speaker;
    QByteArray bytes;
    // Drives the playback after it began; fills in what the caller saw.
    std::function<void(Fixture&)> drive;
    QList<double> expectedProgress;  // every progress value, in order
    int expectedCompletions;
    qsizetype expectedPcmOnSpeaker;  // -1: nothing reached the speaker
  };
  const QByteArray oneSecond = silence(16000);
  // The last two rows lie on either side of a rounding step: 7 samples are 0.4375 ms and count as
  // 0, 8 are 0.5 ms and count as 1. Without a whole sample there is no progress at all, while 7
  // samples still report 1.0.
  const Row rows[] = {
      {"no speaker: the clock, 1 s", false, oneSecond,
       [](Fixture& f) {
         // A tick every 100 ms of a 1000 ms note moves progress by 0.1, and the tenth also
         // completes it.
         f.clock->advance(500ms);
         f.clock->advance(500ms);
         f.clock->advance(1000ms);  // nothing after the end
       },
       {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0}, 1, -1},
      {"speaker: played time, end of data completes", true, oneSecond,
       [](Fixture& f) {
         f.audio->played = 250ms;
         f.clock->advance(100ms);
         f.audio->played = 600ms;
         f.clock->advance(100ms);
         f.audio->played = 1000ms;  // all played, but the data has not ended yet
         f.clock->advance(100ms);
         // Progress was held at 0.999 up to here; only the end of data gives 1.0. The second call
         // finds no handler.
         f.audio->endOfData();
         f.audio->endOfData();
         f.clock->advance(1000ms);
       },
       {0.25, 0.6, 0.999, 1.0}, 1, 32000},
      {"speaker: a QZA1 note plays decoded", true, VoiceCodec::encode(oneSecond),
       [](Fixture& f) { f.audio->endOfData(); }, {1.0}, 1, 32000},
      {"speaker that never ends: done past length and grace", true, silence(1600),
       [](Fixture& f) {
         // 1600 samples last 100 ms. Of the 31 ticks the first 30, up to 3000 ms, report 0.999;
         // the one at 3100 ms, the length plus 3 s, ends the playback.
         f.audio->played = 100ms;
         f.clock->advance(3100ms);
       },
       QList<double>(30, 0.999) << 1.0, 1, 3200},
      {"empty: completes at once, nothing played", true, QByteArray(), [](Fixture&) {}, {}, 1, -1},
      {"one byte: no whole sample, completes at once", true, QByteArray(1, 'x'), [](Fixture&) {}, {},
       1, -1},
      {"7 samples (0 ms): completes at once", true, silence(7), [](Fixture& f) { f.clock->advance(1000ms); },
       {1.0}, 1, -1},
      {"8 samples (1 ms): plays", false, silence(8), [](Fixture& f) { f.clock->advance(100ms); },
       {1.0}, 1, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.audio->hasSpeaker = row.speaker;
    Events events;
    await(f.service->playAudioMessage(row.bytes, events.onProgress(), events.onComplete()));
    row.drive(f);
    // The speaker's ticks compare as produced; compare with a little slack for the division.
    ASSERT_EQ(events.progress.size(), row.expectedProgress.size());
    for (qsizetype i = 0; i < events.progress.size(); ++i) {
      EXPECT_NEAR(events.progress[i], row.expectedProgress[i], 1e-9) << "value " << i;
    }
    EXPECT_EQ(events.completions, row.expectedCompletions);
    EXPECT_FALSE(f.service->isPlaying());
    if (row.expectedPcmOnSpeaker < 0) {
      EXPECT_FALSE(f.audio->playing.has_value());
    } else {
      ASSERT_EQ(f.audio->playbackStarts, 1);
      // The service leaves the finished PCM on the device: a stopPlayback at completion would have
      // cleared it.
      ASSERT_TRUE(f.audio->playing.has_value());
      EXPECT_EQ(f.audio->playing->size(), row.expectedPcmOnSpeaker);
    }
  }
}

// Each row ends the first playback in its own way, then lets time pass or the data end. Whatever
// the first caller hears after that point is a failure.
TEST(CallAudioService, StoppedOrReplacedPlaybackIsSilent) {
  struct Row {
    const char* name;
    // Starts a playback (`first`) and ends it some way; gives the task that must stay silent.
    std::function<void(Fixture&, Events& first, Events& second)> run;
    int secondCompletions;
  };
  const QByteArray note = VoiceCodec::encode(silence(16000));
  const Row rows[] = {
      {"stop while playing",
       [](Fixture& f, Events& first, Events&) {
         await(f.service->playAudioMessage(silence(16000), first.onProgress(), first.onComplete()));
         f.clock->advance(300ms);
         // Progress from before the stop is rightful; only what comes later counts against it.
         first.progress.clear();
         await(f.service->stopAudioMessagePlayback());
         EXPECT_FALSE(f.audio->playing.has_value());
         f.audio->endOfData();
         f.clock->advance(2000ms);
       },
       0},
      {"stop while the note decodes",
       [note](Fixture& f, Events& first, Events&) {
         DecodeHeld held;
         auto task = f.service->playAudioMessage(note, first.onProgress(), first.onComplete());
         await(f.service->stopAudioMessagePlayback());
         // Released before the await, which would otherwise wait for a decode that cannot run.
         held.release();
         await(std::move(task));
         EXPECT_EQ(f.audio->playbackStarts, 0);
         f.clock->advance(2000ms);
       },
       0},
      {"a newer play replaces it",
       [](Fixture& f, Events& first, Events& second) {
         await(f.service->playAudioMessage(silence(16000), first.onProgress(), first.onComplete()));
         f.clock->advance(300ms);
         first.progress.clear();
         await(f.service->playAudioMessage(silence(8000), second.onProgress(), second.onComplete()));
         f.audio->endOfData();
         f.clock->advance(2000ms);
       },
       1},
      {"a newer play while the older decodes",
       [note](Fixture& f, Events& first, Events& second) {
         DecodeHeld held;
         auto older = f.service->playAudioMessage(note, first.onProgress(), first.onComplete());
         // Raw PCM needs no decode, so this play finishes although the pool is held; otherwise the
         // await would never return.
         await(f.service->playAudioMessage(silence(8000), second.onProgress(), second.onComplete()));
         held.release();
         await(std::move(older));
         ASSERT_TRUE(f.audio->playing.has_value());
         // 16000 bytes are the newer 8000 samples; the decoded older note would be 32000.
         EXPECT_EQ(f.audio->playing->size(), 16000);
         f.audio->endOfData();
       },
       1},
      {"recording starts",
       [](Fixture& f, Events& first, Events&) {
         await(f.service->playAudioMessage(silence(16000), first.onProgress(), first.onComplete()));
         f.clock->advance(300ms);
         first.progress.clear();
         EXPECT_TRUE(await(f.service->startVoiceRecording()));
         EXPECT_FALSE(f.audio->playing.has_value());
         f.clock->advance(2000ms);
       },
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    Events first, second;
    row.run(f, first, second);
    EXPECT_TRUE(first.progress.isEmpty());
    EXPECT_EQ(first.completions, 0);
    EXPECT_EQ(second.completions, row.secondCompletions);
  }
}

TEST(CallAudioService, CompletionMayStartTheNextPlayback) {
  Fixture f;
  f.audio->hasSpeaker = false;
  Events second;
  int firstCompletions = 0;
  // This runs inside a tick, with the service still ending the first playback; what is started
  // here must not be swept away afterwards.
  await(f.service->playAudioMessage(silence(1600), {}, [&] {
    ++firstCompletions;
    auto next = f.service->playAudioMessage(silence(1600), second.onProgress(), second.onComplete());
    await(std::move(next));
  }));
  // 1600 samples last 100 ms. The second playback starts at time 1100, so its first tick is due at
  // 1200 and falls outside this advance.
  f.clock->advance(100ms);
  EXPECT_EQ(firstCompletions, 1);
  EXPECT_TRUE(f.service->isPlaying());
  f.clock->advance(100ms);
  EXPECT_EQ(second.completions, 1);
  EXPECT_EQ(firstCompletions, 1);
}

TEST(CallAudioService, Recording) {
  struct Row {
    const char* name;
    bool microphone;
    std::function<void(Fixture&, QByteArray& heard)> run;
  };
  const Row rows[] = {
      {"chunks arrive as whole samples until stopped", true,
       [](Fixture& f, QByteArray& heard) {
         EXPECT_TRUE(await(f.service->startVoiceRecording()));
         EXPECT_TRUE(f.audio->captureOpen);
         // Three bytes hold one whole sample; the odd byte 03 waits for the 04 of the next chunk.
         // Of the five bytes after that, 09 is left over and must be gone after the stop.
         f.audio->sendChunk("\x01\x02\x03"_qba);
         EXPECT_EQ(heard, "\x01\x02"_qba);
         f.audio->sendChunk("\x04"_qba);
         f.audio->sendChunk("\x05\x06\x07\x08\x09"_qba);
         EXPECT_EQ(heard, "\x01\x02\x03\x04\x05\x06\x07\x08"_qba);
         await(f.service->stopVoiceRecording());
         EXPECT_FALSE(f.audio->captureOpen);
         f.audio->sendChunk("\x0a\x0b"_qba);
         EXPECT_EQ(heard.size(), 8);
         // A new capture does not begin with the half sample the old one left.
         EXPECT_TRUE(await(f.service->startVoiceRecording()));
         f.audio->sendChunk("\x0c\x0d"_qba);
         EXPECT_EQ(heard.right(2), "\x0c\x0d"_qba);
       }},
      {"no microphone: false", false,
       [](Fixture& f, QByteArray&) {
         EXPECT_FALSE(await(f.service->startVoiceRecording()));
         EXPECT_FALSE(f.audio->captureOpen);
       }},
      {"stopped while the microphone opens: closed at once, false", true,
       [](Fixture& f, QByteArray& heard) {
         f.audio->holdCaptureStart = true;
         auto start = f.service->startVoiceRecording();
         // The stop finds no open microphone yet. Once released, the fake opens it, so the service
         // must close it and answer false.
         await(f.service->stopVoiceRecording());
         f.audio->captureStartReleased = true;
         EXPECT_FALSE(await(std::move(start)));
         EXPECT_FALSE(f.audio->captureOpen);
         f.audio->sendChunk("\x01\x02"_qba);
         EXPECT_TRUE(heard.isEmpty());
       }},
      {"started again while the microphone opens: the newer capture runs", true,
       [](Fixture& f, QByteArray& heard) {
         f.audio->holdCaptureStart = true;
         auto older = f.service->startVoiceRecording();
         // Both starts wait in the fake. When they go on, the older one must give up without
         // closing the capture that now belongs to the newer.
         auto newer = f.service->startVoiceRecording();
         f.audio->captureStartReleased = true;
         EXPECT_FALSE(await(std::move(older)));
         EXPECT_TRUE(await(std::move(newer)));
         EXPECT_TRUE(f.audio->captureOpen);
         f.audio->sendChunk("\x01\x02"_qba);
         EXPECT_EQ(heard, "\x01\x02"_qba);
       }},
      {"the dial tone is silent", true,
       [](Fixture& f, QByteArray&) {
         await(f.service->playDialTone());
         EXPECT_EQ(f.audio->playbackStarts, 0);
         EXPECT_FALSE(f.audio->captureOpen);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.audio->hasMicrophone = row.microphone;
    QObject subscriber;
    QByteArray heard;
    // One subscription serves the whole row, so it also hears a capture started after a stop.
    f.service->onMicData(&subscriber, [&heard](QByteArray chunk) { heard.append(chunk); });
    row.run(f, heard);
  }
}

}  // namespace
}  // namespace brindamel
