// Calls between brindamel-peer programs that use the sound devices the way the app does: each
// program has a sound server of its own whose default microphone plays a tone of its own
// frequency and whose default speakers are recorded. What each side plays must carry the others'
// tones, call after call, with a voice note recorded in between, in a room joined one after
// another, and after muting and unmuting; a call that ends leaves no recording stream behind.
#include "peer_harness.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace brindamel::testing {
namespace {

using namespace std::chrono_literals;

// The strength of `hz` in 16-bit mono samples, as an amplitude from 0 to 1 of full scale.
double toneAmplitude(const QByteArray& pcm, double hz, int rate) {
  const auto* samples = reinterpret_cast<const std::int16_t*>(pcm.constData());
  // Two bytes per sample, so an odd trailing byte is dropped. Empty input returns 0 here, ahead of
  // the division by `n` at the end.
  const qsizetype n = pcm.size() / 2;
  if (n == 0) return 0;
  // Goertzel filter: one pass gives the strength at a single frequency without a full transform.
  // For 440 Hz at 48000 samples a second the coefficient is 2·cos(0.0576), about 1.9967, and `s1`
  // and `s2` carry the last two filter outputs.
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / rate);
  double s1 = 0, s2 = 0;
  for (qsizetype i = 0; i < n; ++i) {
    const double s0 = samples[i] / 32768.0 + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // The squared magnitude at `hz`. Rounding can leave it slightly below zero when the tone is
  // absent, so it is clamped before the square root. A sine of amplitude A yields a magnitude of
  // about A·n/2, and the factor 2/n turns that back into A.
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return 2 * std::sqrt(std::max(0.0, power)) / double(n);
}

// A PulseAudio server of one program: a null sink "mic" into which a sine of the program's own
// frequency plays, whose monitor feeds the default source "voice", and a null sink "speaker" as
// the default output.
class SoundServer {
 public:
  // Starts the server and blocks until it takes commands, exits or the deadline passes. Nothing is
  // thrown on failure: `_ready` stays false and the caller has to check `ready()`.
  SoundServer(const QString& dir, int toneHz) : _dir(dir) {
    _socket = dir + QStringLiteral("/native");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A home and runtime directory of its own keep this server from sharing state with the user's
    // sound server or with the other side's.
    env.insert(QStringLiteral("HOME"), dir);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir);
    _server.setProcessEnvironment(env);
    _server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _server.setStandardOutputFile(QProcess::nullDevice());
    // `-n` skips the default startup script, so only the modules listed here are loaded. Their
    // order matters: the sink "mic" must exist before the sine that plays into it and the remapped
    // source that reads its monitor.
    _server.start(QStringLiteral("pulseaudio"),
                  {QStringLiteral("--daemonize=no"), QStringLiteral("-n"), QStringLiteral("--exit-idle-time=-1"),
                   QStringLiteral("--use-pid-file=no"), QStringLiteral("--disable-shm=yes"),
                   QStringLiteral("--log-level=error"),
                   QStringLiteral("--load=module-native-protocol-unix auth-anonymous=1 socket=") + _socket,
                   QStringLiteral("--load=module-null-sink sink_name=speaker rate=48000 channels=1"),
                   QStringLiteral("--load=module-null-sink sink_name=mic rate=48000 channels=1"),
                   QStringLiteral("--load=module-sine sink=mic frequency=%1").arg(toneHz),
                   // A source of its own: device lists leave monitors out.
                   QStringLiteral("--load=module-remap-source source_name=voice master=mic.monitor channels=1")});
    QDeadlineTimer deadline(30s);
    while (!deadline.hasExpired() && _server.state() != QProcess::NotRunning) {
      // Setting the defaults doubles as the readiness probe: it fails while the socket does not
      // answer yet, and the loop tries again.
      if (pactl({QStringLiteral("set-default-source"), QStringLiteral("voice")}) &&
          pactl({QStringLiteral("set-default-sink"), QStringLiteral("speaker")})) {
        _ready = true;
        break;
      }
      // The pause between attempts. It also lets QProcess notice that the server has exited, which
      // ends the loop early instead of running out the 30 seconds.
      _server.waitForFinished(100);
    }
  }

  ~SoundServer() {
    _server.kill();
    // Reaps the killed process, so that the QProcess member is not destroyed while its program
    // still runs.
    _server.waitForFinished(10000);
  }

  bool ready() const { return _ready; }
  QString address() const { return QStringLiteral("unix:") + _socket; }

  // Runs one `pactl` command against this server and blocks until it ends. A program that does not
  // start or overruns 20 seconds gives false and leaves `output` untouched; one that ends with an
  // error code gives false too, but `output` is filled by then.
  bool pactl(const QStringList& arguments, QByteArray* output = nullptr) const {
    QProcess process;
    process.setProcessEnvironment(clientEnvironment());
    process.start(QStringLiteral("pactl"), arguments);
    if (!process.waitForFinished(20000)) return false;
    if (output) *output = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
  }

  // Streams that clients record from this server: the program's open microphones (the remapped
  // source's own stream belongs to no client).
  int recordingStreams() const {
    QByteArray listed;
    // -1 keeps a failed query apart from a true count of zero, so a caller waiting for 0 is not
    // satisfied by a server that did not answer.
    if (!pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")}, &listed)) return -1;
    int streams = 0;
    for (const QByteArray& line : listed.split('\n')) {
      const QList<QByteArray> fields = line.split('\t');
      // The third tab-separated field is the client, "-" when there is none. The empty piece after
      // the last newline has a single field, which the size check skips before the index is used.
      if (fields.size() > 2 && fields[2] != "-") ++streams;
    }
    return streams;
  }

  // What the program played during `duration`, as 48 kHz mono PCM16.
  QByteArray recordSpeaker(std::chrono::milliseconds duration) const {
    QProcess recorder;
    recorder.setProcessEnvironment(clientEnvironment());
    recorder.start(QStringLiteral("parec"), {QStringLiteral("--raw"), QStringLiteral("--format=s16le"),
                                             QStringLiteral("--rate=48000"), QStringLiteral("--channels=1"),
                                             QStringLiteral("--device=speaker.monitor")});
    // 48 samples a millisecond, two bytes each: 1000 ms makes 96000 bytes.
    const qsizetype wanted = qsizetype(duration.count()) * 48 * 2;
    QByteArray pcm;
    // The extra 20 seconds cover the recorder's start. If they run out or the recorder exits, the
    // result is shorter than asked, possibly empty, so callers must not count on the full length.
    QDeadlineTimer deadline(duration + 20s);
    while (pcm.size() < wanted && !deadline.hasExpired() && recorder.state() != QProcess::NotRunning) {
      recorder.waitForReadyRead(200);
      pcm += recorder.readAllStandardOutput();
    }
    recorder.kill();
    recorder.waitForFinished(5000);
    return pcm.left(wanted);
  }

 private:
  // Points the command-line clients at this server's socket; without it they would look for the
  // machine's usual sound server.
  QProcessEnvironment clientEnvironment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PULSE_SERVER"), address());
    return env;
  }

  QString _dir;
  QString _socket;
  QProcess _server;
  bool _ready = false;
};

// One relay shared by the sides a test adds with `side()`. The helpers are static and poll through
// the peers' commands, giving each condition up to 300 tries about 100 ms apart, because
// connections and audio settle in their own time.
class CallsOnSoundServer : public ::testing::Test {
 protected:
  struct Side {
    // Declared before `peer`, so it is destroyed after it: the program goes before the sound
    // server it is using.
    std::unique_ptr<SoundServer> sound;
    std::unique_ptr<PeerRunner> peer;
    std::string account;
    // The tone this side's microphone plays. It also serves as the side's signature, since
    // listeners tell who they hear by frequency.
    double hz = 0;
  };

  void SetUp() override {
    ASSERT_TRUE(_dir.isValid());
    _relay = std::make_unique<RelayRunner>(_dir.filePath(QStringLiteral("r")));
    ASSERT_TRUE(_relay->start());
  }

  void TearDown() override {
    // Peers stop while the relay still runs, and only then is the relay asked to finish, which
    // must report nothing.
    for (auto& side : _sides) EXPECT_TRUE(side->peer->stop());
    // Null when `SetUp` failed before creating the relay; `TearDown` runs even then.
    if (_relay) {
      EXPECT_EQ(_relay->finish(), "");
    }
    // What each program logged is the only account of why a stream never came (a link that did
    // not connect, a device that did not open): shown when the test failed.
    if (!HasFailure()) return;
    for (const auto& side : _sides) {
      QFile log(side->peer->logPath());
      if (!log.open(QIODevice::ReadOnly)) continue;
      // Only the last 6000 bytes are shown. A shorter log would give a negative offset, so it is
      // held at 0.
      log.seek(std::max<qint64>(0, log.size() - 6000));
      std::fprintf(stderr, "-- fim do registro de %.0f Hz (%s):\n%s\n", side->hz, qPrintable(log.fileName()),
                   log.readAll().constData());
    }
  }

  // Builds a complete participant: sound server first, because the peer's launcher needs its
  // address, then the peer, then its account. Setup problems are recorded with EXPECT, so the
  // function still returns a side.
  Side& side(const std::string& name, int toneHz) {
    auto made = std::make_unique<Side>();
    const QString dir = _dir.filePath(QString::fromStdString(name));
    // The server's socket is created in this directory, so it has to exist before the server
    // starts.
    QDir().mkpath(dir + QStringLiteral("/sound"));
    made->sound = std::make_unique<SoundServer>(dir + QStringLiteral("/sound"), toneHz);
    EXPECT_TRUE(made->sound->ready()) << "servidor de som de " << name;
    made->hz = toneHz;
    made->peer = std::make_unique<PeerRunner>(dir + QStringLiteral("/peer"), _relay->url());
    // `env` sets the sound server's address for the peer program alone, so several peers can each
    // use a different server from one test process.
    made->peer->launcher = {QStringLiteral("env"), QStringLiteral("PULSE_SERVER=") + made->sound->address()};
    made->peer->extraArgs = {QStringLiteral("--sound-devices"), QStringLiteral("--stun"), QStringLiteral("stun:127.0.0.1:9"),
                             QStringLiteral("--ice-address"), QStringLiteral("127.0.0.1")};
    // A fresh directory holds no account, so the peer must ask for setup; `whoami` can name an
    // account only after `create_account`.
    EXPECT_EQ(made->peer->start(), QStringLiteral("needs_setup"));
    EXPECT_TRUE(made->peer->command("create_account", Json{{"name", name}}).value("ok", false));
    made->account = made->peer->command("whoami").value("account", std::string());
    _sides.push_back(std::move(made));
    // The side lives on the heap behind a unique_ptr, so this reference stays valid when later
    // sides make the vector grow.
    return *_sides.back();
  }

  // One direction only: `from` is given the device list that `to` reports for itself. Mutual trust
  // takes two calls with the arguments swapped.
  static void trust(Side& from, Side& to) {
    const Json me = to.peer->command("whoami");
    const Json reply = from.peer->command("trust_contact", Json{{"list", me["device_list"]}});
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
  }

  static Json wait(Side& side, const std::string& event, Json where) {
    // The 30 seconds given to the peer are shorter than the 45 allowed for the command, which
    // leaves room for a reply without "ok" when the event does not come.
    return side.peer->command("wait", Json{{"event", event}, {"where", std::move(where)}, {"timeout_ms", 30000}}, 45s);
  }

  static void idle(Side& side, std::chrono::milliseconds time) {
    // The condition never holds, so the whole time is spent pumping the peer instead of sleeping.
    side.peer->pumpUntil([] { return false; }, time);
  }

  // The level `listener` receives from `speaker`, or none while it receives nothing.
  static std::optional<double> levelFrom(Side& listener, const Side& speaker, std::optional<double>* hz = nullptr) {
    for (const Json& p : listener.peer->command("call_state").value("participants", Json::array())) {
      if (p.value("account", std::string()) != speaker.account) continue;
      // Filled before the connection check, so a failure message can show the frequency even when
      // no level is returned. If the speaker is not listed, `hz` keeps its earlier value.
      if (hz) *hz = p["dominant_hz"].is_number() ? std::optional<double>(p["dominant_hz"].get<double>()) : std::nullopt;
      if (p.value("connection", std::string()) != "connected" || !p["level"].is_number()) return std::nullopt;
      return p["level"].get<double>();
    }
    return std::nullopt;
  }

  // `listener` receives each of `speakers` at its own frequency, and its speakers play them all.
  static void hears(Side& listener, const std::vector<Side*>& speakers, const char* when) {
    for (Side* speaker : speakers) {
      bool heard = false;
      std::optional<double> level, hz;
      for (int i = 0; i < 300 && !heard; ++i) {
        level = levelFrom(listener, *speaker, &hz);
        // The level must be above 0.01 and the frequency within 5% of the speaker's: 418 to 462
        // for 440 Hz, 836 to 924 for 880 Hz. These bands do not overlap, so one speaker cannot
        // pass for another.
        heard = level && *level > 0.01 && hz && std::abs(*hz - speaker->hz) < speaker->hz * 0.05;
        if (!heard) idle(listener, 100ms);
      }
      EXPECT_TRUE(heard) << when << ": " << listener.hz << " Hz não recebe " << speaker->hz << " Hz (nível "
                         << level.value_or(-1) << ", " << hz.value_or(-1) << " Hz)";
    }
    // Receiving a tone does not prove it is played, so the second half records the listener's own
    // speakers. All tones must be present in the same one-second recording; up to ten are tried,
    // and `amplitudes` keeps the last one's figures for the message.
    bool played = false;
    std::string amplitudes;
    for (int attempt = 0; attempt < 10 && !played; ++attempt) {
      const QByteArray pcm = listener.sound->recordSpeaker(1000ms);
      played = pcm.size() > 0;
      amplitudes.clear();
      for (Side* speaker : speakers) {
        const double amplitude = toneAmplitude(pcm, speaker->hz, 48000);
        amplitudes += std::to_string(speaker->hz) + " Hz: " + std::to_string(amplitude) + "; ";
        // An empty recording has already set `played` to false, and one weak tone is enough to
        // reject the attempt.
        played = played && amplitude > 0.002;
      }
    }
    EXPECT_TRUE(played) << when << ": o alto-falante de " << listener.hz << " Hz não toca os outros: " << amplitudes;
  }

  // Mutes `speaker`: `listeners` receive silence from it; unmutes: they hear it again.
  static void muteAndUnmute(Side& speaker, const std::vector<Side*>& listeners, const char* when) {
    // ASSERT here leaves only this helper; the calling test goes on with its next statement.
    ASSERT_TRUE(speaker.peer->command("mic", Json{{"on", false}}).value("ok", false));
    for (Side* listener : listeners) {
      bool silent = false;
      for (int i = 0; i < 300 && !silent; ++i) {
        const auto level = levelFrom(*listener, speaker);
        // Silence needs a level: a speaker that is missing or not connected returns none and does
        // not count as muted. The limit of 0.005 is half of what `hears` demands, so no level can
        // satisfy both.
        silent = level && *level < 0.005;
        if (!silent) idle(*listener, 100ms);
      }
      EXPECT_TRUE(silent) << when << ": " << speaker.hz << " Hz segue audível com o microfone desligado";
    }
    ASSERT_TRUE(speaker.peer->command("mic", Json{{"on", true}}).value("ok", false));
    for (Side* listener : listeners) hears(*listener, {&speaker}, when);
  }

  static void waitForRecordingStreams(Side& side, int count, const char* when) {
    // Starts at a value no caller waits for, so the server is queried at least once. Failed
    // queries also give -1 and are simply repeated.
    int streams = -1;
    for (int i = 0; i < 300 && streams != count; ++i) {
      streams = side.sound->recordingStreams();
      if (streams != count) idle(side, 100ms);
    }
    EXPECT_EQ(streams, count) << when << ": gravações abertas no servidor de som de " << side.hz << " Hz";
  }

  // Declared first and so destroyed last: the directory is removed only after the sides and the
  // relay, whose files lie in it, are gone.
  QTemporaryDir _dir;
  std::unique_ptr<RelayRunner> _relay;
  std::vector<std::unique_ptr<Side>> _sides;
};

TEST_F(CallsOnSoundServer, CallsInARowWithAVoiceNoteBetweenThenARoomJoinedOneAfterAnother) {
  Side& a = side("a", 440);
  Side& b = side("b", 880);
  trust(a, b);
  trust(b, a);

  for (int round = 0; round < 3; ++round) {
    const std::string when = "chamada " + std::to_string(round + 1);
    // The roles swap each round: `a` calls in rounds 0 and 2, `b` in round 1, so both sides are
    // tested as caller and callee.
    Side& caller = round % 2 == 0 ? a : b;
    Side& callee = round % 2 == 0 ? b : a;
    const Json placed = caller.peer->command("call", Json{{"to", callee.account}});
    ASSERT_TRUE(placed.value("ok", false)) << when << placed.dump();
    // Later waits match on this id, so an event left over from an earlier round cannot satisfy
    // them.
    const std::string callId = placed.value("call_id", std::string());
    ASSERT_TRUE(wait(callee, "incoming_call", Json{{"call_id", callId}}).value("ok", false)) << when;
    ASSERT_TRUE(callee.peer->command("accept", Json{{"call_id", callId}}).value("ok", false)) << when;
    ASSERT_TRUE(wait(caller, "call_status", Json{{"call_id", callId}, {"status", "active"}}).value("ok", false)) << when;

    hears(a, {&b}, when.c_str());
    hears(b, {&a}, when.c_str());
    waitForRecordingStreams(a, 1, when.c_str());
    waitForRecordingStreams(b, 1, when.c_str());
    muteAndUnmute(caller, {&callee}, when.c_str());
    muteAndUnmute(callee, {&caller}, when.c_str());

    // Only the caller hangs up; the callee has to learn of the end by itself, and both microphones
    // must then close.
    ASSERT_TRUE(caller.peer->command("hangup").value("ok", false));
    EXPECT_TRUE(wait(callee, "call_status", Json{{"call_id", callId}, {"status", "ended"}}).value("ok", false)) << when;
    // The microphone goes with the call.
    waitForRecordingStreams(a, 0, when.c_str());
    waitForRecordingStreams(b, 0, when.c_str());

    // Recorded once the first call has released the microphone; the next round then shows that a
    // call can open it again after a note.
    if (round == 0) {
      const Json note = a.peer->command("voice_note", Json{{"ms", 1500}});
      ASSERT_TRUE(note.value("ok", false)) << note.dump();
      EXPECT_GT(note.value("bytes", 0), 16000) << note.dump();
      ASSERT_TRUE(note["dominant_hz"].is_number()) << note.dump();
      // The note must carry `a`'s own tone, within the same 5%: 418 to 462 Hz.
      EXPECT_NEAR(note["dominant_hz"].get<double>(), 440, 22) << note.dump();
      waitForRecordingStreams(a, 0, "nota de voz");
    }
  }

  // Added only now, so the one-to-one rounds run with two sides. `a` and `b` already trust each
  // other, which leaves the four directions that involve `c`.
  Side& c = side("c", 1320);
  trust(a, c);
  trust(c, a);
  trust(b, c);
  trust(c, b);
  const Json group = a.peer->command("group_create", Json{{"name", "Sala"}, {"members", Json::array({b.account, c.account})}});
  ASSERT_TRUE(group.value("ok", false)) << group.dump();
  const std::string groupId = group.value("group_id", std::string());
  // `a` creates the group, and the others learn of it later. They are polled until they list its
  // id, since each needs the group before joining its room.
  for (Side* member : {&b, &c}) {
    bool known = false;
    for (int i = 0; i < 300 && !known; ++i) {
      for (const Json& g : member->peer->command("groups").value("groups", Json::array())) {
        known = known || g.value("id", std::string()) == groupId;
      }
      if (!known) idle(*member, 100ms);
    }
    ASSERT_TRUE(known);
  }

  std::vector<Side*> inRoom;
  for (Side* member : {&a, &b, &c}) {
    const Json joined = member->peer->command("room_join", Json{{"group_id", groupId}});
    ASSERT_TRUE(joined.value("ok", false)) << joined.dump();
    EXPECT_FALSE(joined.contains("error")) << joined.dump();
    inRoom.push_back(member);
    // After each join everyone in the room is checked again, so a newcomer must be heard by those
    // already there and hear them too. With `a` alone there is nothing to check; with all three,
    // each listener must get two tones.
    for (Side* listener : inRoom) {
      std::vector<Side*> others;
      for (Side* other : inRoom) {
        if (other != listener) others.push_back(other);
      }
      if (!others.empty()) hears(*listener, others, "sala");
    }
  }
  for (Side* member : inRoom) waitForRecordingStreams(*member, 1, "sala");
  muteAndUnmute(c, {&a, &b}, "sala");
}

}  // namespace
}  // namespace brindamel::testing
