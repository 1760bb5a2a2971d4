// Real connections between stacks of one process, on 127.0.0.1 only: tones both ways, sending
// only what a slot holds, shared encoders, a renegotiation that adds video, and the silence
// watch.
#include "await_task.h"
#include "fake_webrtc.h"
#include "platform/webrtc/gst/gst_media_track.h"
#include "platform/webrtc/gst/gst_peer_connection.h"
#include "platform/webrtc/gst/gst_support.h"
#include "platform/webrtc/gst/gst_teardown.h"
#include "platform/webrtc/gst/gst_webrtc_stack.h"
#include "platform/webrtc/video_renderer.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace brindamel::webrtc::gst {
namespace {

// Keeps the last frame a renderer drew on it.
class FrameCatcher final : public QObject, public VideoSurface {
  Q_OBJECT
  Q_INTERFACES(brindamel::webrtc::VideoSurface)

 public:
  void showFrame(const QVideoFrame& frame) override { last = frame; }
  void clearFrame() override { last = QVideoFrame(); }
  QVideoFrame last;
};

using brindamel::testing::await;
using namespace std::chrono_literals;

GstStackOptions loopbackOptions(double toneHz) {
  GstStackOptions options;
  options.iceTcp = false;
  options.localAddresses = {QStringLiteral("127.0.0.1")};
  options.toneHz = toneHz;
  options.testVideo = true;
  options.silentPlayback = true;
  options.jitterLatencyMs = 50;
  return options;
}

// One end of a call: its stack, microphone and connections, and what arrived from peers.
struct End {
  explicit End(double toneHz, std::optional<GstStackOptions> options = {}) {
    GstStackOptions chosen = options.value_or(loopbackOptions(toneHz));
    chosen.toneHz = toneHz;
    stack = std::make_unique<GstWebRtcStack>(chosen);
    microphone = await(stack->openMicrophone({}));
  }

  GstPeerConnection* connect() {
    links.push_back(stack->createPeerConnection({}));
    auto* pc = static_cast<GstPeerConnection*>(links.back().get());
    QObject::connect(pc, &PeerConnection::remoteTrack, pc,
                     [this](int, std::shared_ptr<MediaTrack> track) { received.push_back(track); });
    return pc;
  }

  int receivedOf(MediaKind kind) const {
    return static_cast<int>(std::count_if(received.begin(), received.end(),
                                          [kind](const auto& t) { return t->kind() == kind; }));
  }

  std::unique_ptr<GstWebRtcStack> stack;
  std::shared_ptr<MediaTrack> microphone;
  std::vector<std::unique_ptr<PeerConnection>> links;
  std::vector<std::shared_ptr<MediaTrack>> received;
};

// Candidates go straight to the other side, as the signalling would carry them.
void exchangeCandidates(PeerConnection* a, PeerConnection* b) {
  const auto forward = [](PeerConnection* to) {
    return [to](IceCandidate candidate) { await(to->addIceCandidate(candidate)); };
  };
  QObject::connect(a, &PeerConnection::iceCandidate, b, forward(b), Qt::QueuedConnection);
  QObject::connect(b, &PeerConnection::iceCandidate, a, forward(a), Qt::QueuedConnection);
}

// The offerer's offer, the answerer's answer with its microphone in the first audio slot. The
// answer goes through `alter` on its way back, as a tampering signalling server could change it.
void negotiate(PeerConnection* offerer, PeerConnection* answerer, std::shared_ptr<MediaTrack> answererMic,
               std::function<QString(QString)> alter = {}) {
  SessionDescription offer = await(offerer->createOffer({}));
  // Calls rewrite the Opus parameters of every description before they set it.
  offer.sdp.replace(QStringLiteral("useinbandfec=1"), QStringLiteral("useinbandfec=1;usedtx=1;stereo=0;maxaveragebitrate=48000"));
  await(offerer->setLocalDescription(offer));
  await(answerer->setRemoteDescription(offer));
  for (const TransceiverInfo& t : answerer->transceivers()) {
    answerer->setDirection(t.index, TransceiverDirection::sendRecv);
    if (t.kind == MediaKind::audio && !answerer->track(t.index)) {
      answerer->setTrack(t.index, answererMic);
      answererMic = nullptr;
    }
  }
  SessionDescription answer = await(answerer->createAnswer());
  await(answerer->setLocalDescription(answer));
  if (alter) answer.sdp = alter(answer.sdp);
  await(offerer->setRemoteDescription(answer));
}

bool hearsTone(PeerConnection* pc, double hz) {
  const ConnectionStats stats = await(pc->stats());
  return stats.inboundDominantHz && std::abs(*stats.inboundDominantHz - hz) < 15 &&
         stats.inboundAudioLevel.value_or(0) > 0.05;
}

bool connected(PeerConnection* pc) { return pc->connectionState() == PeerConnectionState::connected; }

// Frames handed over from a media thread while the UI thread is busy: the renderer keeps the
// latest, and the UI thread, once free, presents that one alone.
TEST(GstCall, ARendererKeepsOnlyTheLatestFrameForABusyUiThread) {
  auto track = std::make_shared<testing::FakeMediaTrack>(QStringLiteral("cam"), MediaKind::video, 48);
  FrameCatcher surface;
  VideoRenderer renderer;
  renderer.setSurface(&surface);
  renderer.setSource(track);
  std::thread media([&] {
    for (int i = 1; i <= 100; ++i) renderer.deliverFrame(QVideoFrame(QVideoFrameFormat(QSize(i, 48), QVideoFrameFormat::Format_YUV420P)));
  });
  media.join();
  EXPECT_EQ(renderer.framesShown(), 0) << "presented on the UI thread only";
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(renderer.framesShown(), 1);
  EXPECT_EQ(surface.last.size(), QSize(100, 48));

  // Without a source, a frame still on its way is not shown.
  renderer.deliverFrame(QVideoFrame(QVideoFrameFormat(QSize(8, 8), QVideoFrameFormat::Format_YUV420P)));
  renderer.dispose();
  QCoreApplication::processEvents();
  EXPECT_EQ(renderer.framesShown(), 1);
  EXPECT_FALSE(surface.last.isValid()) << "the picture was cleared with the source";
}

TEST(GstCall, TonesCrossAndAnEmptySlotSendsNothing) {
  End a(440), b(880);
  GstPeerConnection* ab = a.connect();
  GstPeerConnection* ba = b.connect();
  exchangeCandidates(ab, ba);
  const int audio = ab->addTransceiver(MediaKind::audio);
  ab->addTransceiver(MediaKind::video);  // the camera slot stays empty
  ab->setTrack(audio, a.microphone);
  negotiate(ab, ba, b.microphone);

  ASSERT_TRUE(QTest::qWaitFor([&] { return connected(ab) && connected(ba); }, 10000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return hearsTone(ab, 880) && hearsTone(ba, 440); }, 10000));
  const ConnectionStats stats = await(ab->stats());
  EXPECT_EQ(stats.viaRelay, false);
  EXPECT_EQ(stats.localCandidateType, QStringLiteral("host"));
  EXPECT_EQ(ab->sendingCodecForTesting(audio), QStringLiteral("OPUS"));
  // Both sides sent audio; nothing came for the empty camera slot.
  EXPECT_EQ(a.receivedOf(MediaKind::audio), 1);
  EXPECT_EQ(b.receivedOf(MediaKind::audio), 1);
  EXPECT_EQ(b.receivedOf(MediaKind::video), 0);
}

TEST(GstCall, LinksWithEqualParametersShareOneEncoder) {
  End a(440), b(880), c(660);
  GstPeerConnection* ab = a.connect();
  GstPeerConnection* ac = a.connect();
  GstPeerConnection* ba = b.connect();
  GstPeerConnection* ca = c.connect();
  exchangeCandidates(ab, ba);
  exchangeCandidates(ac, ca);
  for (GstPeerConnection* link : {ab, ac}) {
    link->setTrack(link->addTransceiver(MediaKind::audio), a.microphone);
    link->setSendParameters(0, {48, {}, {}, {}});
  }
  negotiate(ab, ba, b.microphone);
  negotiate(ac, ca, c.microphone);
  ASSERT_TRUE(QTest::qWaitFor([&] { return connected(ab) && connected(ac); }, 10000));
  EXPECT_EQ(GstWebRtcStack::encoderCountForTesting(*a.microphone), 1);
  EXPECT_TRUE(QTest::qWaitFor([&] { return hearsTone(ba, 440) && hearsTone(ca, 440); }, 10000));

  ac->setSendParameters(0, {32, {}, {}, {}});
  EXPECT_EQ(GstWebRtcStack::encoderCountForTesting(*a.microphone), 2);
  ac->setSendParameters(0, {48, {}, {}, {}});
  EXPECT_EQ(GstWebRtcStack::encoderCountForTesting(*a.microphone), 1);
  // Leaving an encoder does not stop it for the link that stays.
  ac->close();
  EXPECT_EQ(GstWebRtcStack::encoderCountForTesting(*a.microphone), 1);
  QTest::qWait(300);
  EXPECT_TRUE(QTest::qWaitFor([&] { return hearsTone(ba, 440); }, 5000));
}

// What a link shares with its streaming threads goes once they let go of it: nothing of a
// closed link stays for the rest of the process, however many links a long call makes.
TEST(GstCall, ClosedLinkLeavesNothingBehind) {
  End a(440), b(880);
  GstPeerConnection* ab = a.connect();
  GstPeerConnection* ba = b.connect();
  exchangeCandidates(ab, ba);
  ab->setTrack(ab->addTransceiver(MediaKind::audio), a.microphone);
  negotiate(ab, ba, b.microphone);
  ASSERT_TRUE(QTest::qWaitFor([&] { return connected(ab) && connected(ba); }, 30000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return hearsTone(ab, 880) && hearsTone(ba, 440); }, 30000));
  const std::weak_ptr<const void> sharedA = ab->sharedStateForTesting();
  const std::weak_ptr<const void> sharedB = ba->sharedStateForTesting();

  a.links.clear();
  b.links.clear();
  a.received.clear();
  b.received.clear();
  EXPECT_TRUE(QTest::qWaitFor([] { return Teardown::pending() == 0; }, 60000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return sharedA.expired() && sharedB.expired(); }, 30000))
      << "still held: " << sharedA.use_count() << " " << sharedB.use_count();
}

TEST(GstCall, RenegotiationAddsVideo) {
  End a(440), b(880);
  GstPeerConnection* ab = a.connect();
  GstPeerConnection* ba = b.connect();
  exchangeCandidates(ab, ba);
  ab->setTrack(ab->addTransceiver(MediaKind::audio), a.microphone);
  negotiate(ab, ba, b.microphone);
  ASSERT_TRUE(QTest::qWaitFor([&] { return connected(ab) && connected(ba); }, 10000));

  const std::shared_ptr<MediaTrack> camera = await(a.stack->openCamera({true, 320, 240, 15}));
  const int video = ab->addTransceiver(MediaKind::video);
  ab->setCodecPreferences(video, {{QStringLiteral("video/VP8"), 90000, 0}});
  ab->setTrack(video, camera);
  negotiate(ab, ba, nullptr);
  EXPECT_EQ(ab->sendingCodecForTesting(video), QStringLiteral("VP8"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return b.receivedOf(MediaKind::video) == 1; }, 10000));

  std::shared_ptr<MediaTrack> remoteVideo;
  for (const auto& track : b.received) {
    if (track->kind() == MediaKind::video) remoteVideo = track;
  }
  FrameCatcher surface;
  VideoRenderer renderer;
  renderer.initialize();
  renderer.setSurface(&surface);
  renderer.setSource(remoteVideo);
  EXPECT_TRUE(QTest::qWaitFor([&] { return renderer.framesShown() >= 3; }, 10000));
  EXPECT_EQ(surface.last.size(), QSize(320, 240));
  EXPECT_EQ(remoteVideo->height(), 240);
  // A lower quality for this peer: the same capture, scaled down, at a lower rate.
  ab->setSendParameters(video, {150, 10.0, 2.0, DegradationPreference::balanced});
  EXPECT_TRUE(QTest::qWaitFor([&] { return surface.last.size() == QSize(160, 120); }, 30000))
      << surface.last.size().width();
  // The audio kept going through the renegotiation.
  EXPECT_TRUE(hearsTone(ba, 440));
  renderer.dispose();
}

// Hanging up while a picture is on screen: the decoder's thread may be handing a frame over at
// that moment, and closing must wait for it rather than free what it is using. Several rounds,
// since one close rarely meets a frame in flight.
TEST(GstCall, ClosingWhileReceivedVideoIsShownIsSafe) {
  for (int round = 0; round < 4; ++round) {
    End a(440), b(880);
    GstPeerConnection* ab = a.connect();
    GstPeerConnection* ba = b.connect();
    exchangeCandidates(ab, ba);
    const std::shared_ptr<MediaTrack> camera = await(a.stack->openCamera({true, 640, 480, 30}));
    const int video = ab->addTransceiver(MediaKind::video);
    ab->setCodecPreferences(video, {{QStringLiteral("video/VP8"), 90000, 0}});
    ab->setTrack(video, camera);
    negotiate(ab, ba, b.microphone);
    ASSERT_TRUE(QTest::qWaitFor([&] { return b.receivedOf(MediaKind::video) == 1; }, 60000));

    std::shared_ptr<MediaTrack> remoteVideo;
    for (const auto& track : b.received) {
      if (track->kind() == MediaKind::video) remoteVideo = track;
    }
    FrameCatcher surface;
    VideoRenderer renderer;
    renderer.initialize();
    renderer.setSurface(&surface);
    renderer.setSource(remoteVideo);
    ASSERT_TRUE(QTest::qWaitFor([&] { return renderer.framesShown() >= 2; }, 60000));
    ba->close();
    b.received.clear();
    remoteVideo.reset();
    QTest::qWait(50);
    renderer.dispose();
  }
}

TEST(GstCall, SilentPeerReportsDisconnectedUntilPacketsReturn) {
  GstStackOptions options = loopbackOptions(440);
  options.silenceTimeout = 1500ms;
  options.silenceCheckInterval = 100ms;
  options.rtcpInterval = 500ms;
  End a(440, options), b(880, options);
  GstPeerConnection* ab = a.connect();
  GstPeerConnection* ba = b.connect();
  exchangeCandidates(ab, ba);
  // B sends nothing, like a peer without a microphone: only its reports reach A.
  ab->setTrack(ab->addTransceiver(MediaKind::audio), a.microphone);
  negotiate(ab, ba, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return connected(ab); }, 10000));
  QTest::qWait(2000);
  EXPECT_TRUE(connected(ab)) << toString(ab->connectionState()).toStdString();

  QSignalSpy states(ab, &PeerConnection::connectionStateChanged);
  ab->setDropIncomingForTesting(true);
  EXPECT_TRUE(QTest::qWaitFor([&] { return ab->connectionState() == PeerConnectionState::disconnected; }, 5000))
      << toString(ab->connectionState()).toStdString();
  ab->setDropIncomingForTesting(false);
  EXPECT_TRUE(QTest::qWaitFor([&] { return connected(ab); }, 5000));
  ASSERT_EQ(states.size(), 2);
  EXPECT_EQ(states[0][0].value<PeerConnectionState>(), PeerConnectionState::disconnected);
  EXPECT_EQ(states[1][0].value<PeerConnectionState>(), PeerConnectionState::connected);
}

TEST(GstCall, LinkWhereNobodySendsStaysConnected) {
  GstStackOptions options = loopbackOptions(440);
  options.silenceTimeout = 1000ms;
  options.silenceCheckInterval = 100ms;
  End a(440, options), b(880, options);
  GstPeerConnection* ab = a.connect();
  GstPeerConnection* ba = b.connect();
  exchangeCandidates(ab, ba);
  ab->addTransceiver(MediaKind::audio);  // neither side has a microphone
  negotiate(ab, ba, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return connected(ab) && connected(ba); }, 10000));
  QSignalSpy states(ab, &PeerConnection::connectionStateChanged);
  QTest::qWait(2000);
  EXPECT_EQ(states.size(), 0);
  EXPECT_TRUE(connected(ab) && connected(ba));
}

TEST(GstCall, CertificateThatDoesNotMatchTheDescriptionFailsTheLink) {
  End a(440), b(880);
  GstPeerConnection* ab = a.connect();
  GstPeerConnection* ba = b.connect();
  exchangeCandidates(ab, ba);
  ab->setTrack(ab->addTransceiver(MediaKind::audio), a.microphone);
  negotiate(ab, ba, b.microphone, [](QString sdp) {
    // Another certificate's fingerprint, as a man in the middle would put there.
    static const QRegularExpression fingerprint(QStringLiteral("a=fingerprint:sha-256 [0-9A-Fa-f:]+"));
    return sdp.replace(fingerprint, QStringLiteral("a=fingerprint:sha-256 ") +
                                         QStringLiteral("AB:").repeated(31) + QStringLiteral("AB"));
  });
  EXPECT_TRUE(QTest::qWaitFor([&] { return ab->connectionState() == PeerConnectionState::failed; }, 10000))
      << toString(ab->connectionState()).toStdString();
  EXPECT_TRUE(ab->identityRejected());
  // A sends nothing to whoever completed the handshake, and plays nothing of it.
  EXPECT_EQ(GstWebRtcStack::encoderCountForTesting(*a.microphone), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return connected(ba); }, 10000));
  EXPECT_FALSE(QTest::qWaitFor([&] { return hearsTone(ba, 440); }, 3000));
  EXPECT_FALSE(await(ab->stats()).inboundAudioLevel.has_value());
  EXPECT_EQ(await(ba->stats()).inboundAudioLevel, std::nullopt);
}

// Every media section of a remote offer costs a transceiver: an offer with more than a call's
// four slots and a little room is refused before anything is made for it.
TEST(GstCall, OfferWithMoreMediaSectionsThanACallUsesIsRefused) {
  for (const auto& [sections, accepted] : std::vector<std::pair<int, bool>>{{6, true}, {7, false}, {40, false}}) {
    End a(440), b(880);
    GstPeerConnection* ab = a.connect();
    GstPeerConnection* ba = b.connect();
    for (int i = 0; i < sections; ++i) ab->addTransceiver(i % 2 ? MediaKind::video : MediaKind::audio);
    SessionDescription offer = await(ab->createOffer({}));
    await(ab->setLocalDescription(offer));
    if (accepted) {
      await(ba->setRemoteDescription(offer));
      EXPECT_EQ(ba->transceivers().size(), sections);
    } else {
      EXPECT_THROW(await(ba->setRemoteDescription(offer)), WebRtcError) << sections;
      EXPECT_TRUE(ba->transceivers().isEmpty()) << sections;
      EXPECT_FALSE(ba->remoteDescription().has_value()) << sections;
    }
  }
}

// Holds a streaming thread in a pad probe until opened, as a device that does not let go holds
// its capture's thread.
struct StreamGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool open = false;
  bool gaveUp = false;  // nobody opened it in time

  static GstPadProbeReturn hold(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto& gate = **static_cast<std::shared_ptr<StreamGate>*>(data);
    std::unique_lock lock(gate.mutex);
    if (gate.open) return GST_PAD_PROBE_OK;
    gate.holding = true;
    gate.changed.notify_all();
    if (!gate.changed.wait_for(lock, 90s, [&] { return gate.open; })) gate.gaveUp = true;
    return GST_PAD_PROBE_OK;
  }

  static std::shared_ptr<StreamGate> on(GstElement* element) {
    auto gate = std::make_shared<StreamGate>();
    GstPad* pad = gst_element_get_static_pad(element, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, hold, new std::shared_ptr<StreamGate>(gate),
                      [](gpointer data) { delete static_cast<std::shared_ptr<StreamGate>*>(data); });
    gst_object_unref(pad);
    return gate;
  }

  void release() {
    const std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// Stopping a capture whose streaming thread is stuck returns at once: the thread is joined on a
// worker, the source reaches NULL and leaves the pipeline once the thread lets go, and a
// microphone opened meanwhile waits for that before it opens the device (for a while only).
// Set when the stack notes that it gave up waiting for the last capture to go down.
std::atomic<bool> heldBackNoted = false;

void noteHeldBack(QtMsgType, const QMessageLogContext&, const QString& message) {
  if (message == QStringLiteral("[Chamada] Captura anterior ainda não liberada")) heldBackNoted = true;
}

TEST(GstCapture, StopReturnsWhileTheStreamingThreadIsStuckAndReleasesTheSourceAfter) {
  auto pipeline = std::make_shared<CallPipeline>(loopbackOptions(440));
  GstElement* source = makeElement("audiotestsrc");
  g_object_set(source, "is-live", TRUE, "samplesperbuffer", 960, nullptr);
  gst_object_ref_sink(source);  // looked at after the track let it go
  auto capture = std::make_shared<GstLocalTrack>(pipeline, MediaKind::audio,
                                                 std::vector<GstElement*>{source, makeElement("audioconvert")});
  ASSERT_TRUE(QTest::qWaitFor([&] { return capture->delivering(); }, 60000));
  const std::shared_ptr<StreamGate> gate = StreamGate::on(source);
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, 60s, [&] { return gate->holding; }));
  }

  capture->stop();
  {
    const std::lock_guard lock(gate->mutex);
    EXPECT_FALSE(gate->gaveUp) << "stop() waited for the stuck streaming thread";
  }
  EXPECT_TRUE(capture->stopped());
  EXPECT_GE(Teardown::pending(), 1);

  GstWebRtcStack next(loopbackOptions(660));
  std::shared_ptr<MediaTrack> microphone;
  QObject context;
  // The stack holds a new capture back while the last one goes down, and past its limit opens it
  // anyway after a note: a microphone that comes before the note was not held back.
  heldBackNoted = false;
  const QtMessageHandler before = qInstallMessageHandler(noteHeldBack);
  bool openedAfterTheNote = false;
  QCoro::connect(next.openMicrophone({}), &context, [&](std::shared_ptr<MediaTrack> opened) {
    microphone = opened;
    openedAfterTheNote = heldBackNoted;
  });
  EXPECT_TRUE(QTest::qWaitFor([&] { return microphone != nullptr || heldBackNoted; }, 60000));
  qInstallMessageHandler(before);
  EXPECT_TRUE(heldBackNoted && (!microphone || openedAfterTheNote))
      << "a microphone opened while the last one was still going down";
  EXPECT_EQ(GST_OBJECT_PARENT(source), GST_OBJECT_CAST(pipeline->bin()));

  gate->release();
  EXPECT_TRUE(QTest::qWaitFor([&] { return microphone != nullptr; }, 60000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return Teardown::pending() == 0; }, 60000));
  GstState state = GST_STATE_VOID_PENDING;
  gst_element_get_state(source, &state, nullptr, 0);
  EXPECT_EQ(state, GST_STATE_NULL);
  EXPECT_EQ(GST_OBJECT_PARENT(source), nullptr);
  {
    const std::lock_guard lock(gate->mutex);
    EXPECT_FALSE(gate->gaveUp);
  }
  gst_object_unref(source);

  // A source that never lets go keeps the next microphone waiting for a while, not for ever.
  GstElement* stuck = makeElement("audiotestsrc");
  g_object_set(stuck, "is-live", TRUE, "samplesperbuffer", 960, nullptr);
  auto held = std::make_shared<GstLocalTrack>(pipeline, MediaKind::audio, std::vector<GstElement*>{stuck});
  ASSERT_TRUE(QTest::qWaitFor([&] { return held->delivering(); }, 60000));
  const std::shared_ptr<StreamGate> never = StreamGate::on(stuck);
  {
    std::unique_lock lock(never->mutex);
    ASSERT_TRUE(never->changed.wait_for(lock, 60s, [&] { return never->holding; }));
  }
  held->stop();
  std::shared_ptr<MediaTrack> after;
  QCoro::connect(next.openMicrophone({}), &context, [&](std::shared_ptr<MediaTrack> opened) { after = opened; });
  EXPECT_TRUE(QTest::qWaitFor([&] { return after != nullptr; }, 60000));
  EXPECT_GE(Teardown::pending(), 1);
  never->release();
  EXPECT_TRUE(QTest::qWaitFor([&] { return Teardown::pending() == 0; }, 60000));
}

// Elements of `bin` and the bins inside it that `factory` made.
std::vector<GstElement*> elementsOf(GstBin* bin, const char* factory) {
  std::vector<GstElement*> found;
  GstIterator* it = gst_bin_iterate_recurse(bin);
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* made = gst_element_get_factory(element);
    if (made && QLatin1String(GST_OBJECT_NAME(made)) == QLatin1String(factory)) found.push_back(element);
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

// Hanging up while a thread of the link is stuck (a loaded machine holds them for seconds)
// returns at once: the link is taken down on a worker, which outlives the connection and the
// track it handed out, and leaves nothing of the link in the call's pipeline once the thread
// lets go.
TEST(GstCall, CloseReturnsWhileTheLinkIsStuckAndTakesItDownAfter) {
  End a(440);
  auto pipeline = std::make_shared<CallPipeline>(loopbackOptions(880));
  auto ba = std::make_unique<GstPeerConnection>(pipeline, PeerConnectionConfig{});
  std::vector<std::shared_ptr<MediaTrack>> received;
  QObject::connect(ba.get(), &PeerConnection::remoteTrack, ba.get(),
                   [&](int, std::shared_ptr<MediaTrack> track) { received.push_back(track); });
  GstPeerConnection* ab = a.connect();
  exchangeCandidates(ab, ba.get());
  ab->setTrack(ab->addTransceiver(MediaKind::audio), a.microphone);
  negotiate(ab, ba.get(), nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return connected(ba.get()) && hearsTone(ba.get(), 440); }, 30000));
  ASSERT_EQ(received.size(), 1u);
  GstElement* mixer = elementsOf(pipeline->bin(), "audiomixer").at(0);
  EXPECT_EQ(mixer->numsinkpads, 2);  // the silence and the peer

  std::vector<std::shared_ptr<StreamGate>> gates;
  for (GstElement* source : elementsOf(pipeline->bin(), "nicesrc")) gates.push_back(StreamGate::on(source));
  const auto anyHolding = [&] {
    return std::any_of(gates.begin(), gates.end(), [](const auto& gate) {
      const std::lock_guard lock(gate->mutex);
      return gate->holding;
    });
  };
  ASSERT_TRUE(QTest::qWaitFor(anyHolding, 60000));

  ba->close();
  for (const auto& gate : gates) {
    const std::lock_guard lock(gate->mutex);
    EXPECT_FALSE(gate->gaveUp) << "close() waited for the stuck streaming thread";
  }
  EXPECT_GE(Teardown::pending(), 1);
  EXPECT_EQ(ba->connectionState(), PeerConnectionState::closed);
  // The connection and the track it handed out go while the worker still holds the link.
  ba.reset();
  received.clear();

  for (const auto& gate : gates) gate->release();
  EXPECT_TRUE(QTest::qWaitFor([&] { return Teardown::pending() == 0; }, 60000));
  for (const auto& gate : gates) {
    const std::lock_guard lock(gate->mutex);
    EXPECT_FALSE(gate->gaveUp);
  }
  EXPECT_TRUE(elementsOf(pipeline->bin(), "webrtcbin").empty());
  EXPECT_TRUE(elementsOf(pipeline->bin(), "opusdec").empty());
  EXPECT_TRUE(elementsOf(pipeline->bin(), "rtpopuspay").empty());
  EXPECT_EQ(mixer->numsinkpads, 1);
  // As a call's stack does at its end: the webrtcbin's own objects may outlive it.
  pipeline->stop();
}

// Whether a GStreamer object has been freed, without holding it.
class Freed {
 public:
  explicit Freed(gpointer object) { g_weak_ref_init(&_ref, object); }
  ~Freed() { g_weak_ref_clear(&_ref); }
  Freed(const Freed&) = delete;
  Freed& operator=(const Freed&) = delete;
  bool operator()() {
    gpointer object = g_weak_ref_get(&_ref);
    if (object) g_object_unref(object);
    return object == nullptr;
  }

 private:
  GWeakRef _ref;
};

// Waits for `done` while the event loop stands still, as it does between two of its turns.
bool waitWithoutEvents(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Once a call is over (its links, tracks and stack gone, their teardowns done), its pipeline and
// every element of it are freed: nothing of ours, GStreamer's messages included, still holds one.
TEST(GstCall, ACallsPipelineIsFreedOnceTheCallIsOver) {
  auto a = std::make_unique<End>(440);
  auto b = std::make_unique<End>(880);
  GstPeerConnection* ab = a->connect();
  GstPeerConnection* ba = b->connect();
  exchangeCandidates(ab, ba);
  ab->setTrack(ab->addTransceiver(MediaKind::audio), a->microphone);
  negotiate(ab, ba, b->microphone);
  ASSERT_TRUE(QTest::qWaitFor([&] { return hearsTone(ab, 880) && hearsTone(ba, 440); }, 30000));
  const auto binOf = [](End& end) { return end.stack->pipelineForTesting().lock()->bin(); };
  Freed pipelineA(binOf(*a));
  Freed pipelineB(binOf(*b));
  const std::vector<GstElement*> links = elementsOf(binOf(*a), "webrtcbin");
  ASSERT_EQ(links.size(), 1u);
  Freed linkA(links[0]);

  a.reset();
  b.reset();
  EXPECT_TRUE(QTest::qWaitFor([] { return Teardown::pending() == 0; }, 60000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return pipelineA() && pipelineB() && linkA(); }, 30000))
      << "still there: pipelines " << !pipelineA() << " " << !pipelineB() << ", link " << !linkA();
}

// A stream that arrives just before its link closes is handed out on the UI thread, which does
// not get to it: the link's transceiver, with its transports, still goes with the link.
TEST(GstCall, AStreamArrivingAsItsLinkClosesLeavesNothingOfTheLink) {
  End a(440);
  auto pipeline = std::make_shared<CallPipeline>(loopbackOptions(880));
  auto ba = std::make_unique<GstPeerConnection>(pipeline, PeerConnectionConfig{});
  GstPeerConnection* ab = a.connect();
  exchangeCandidates(ab, ba.get());
  const int audio = ab->addTransceiver(MediaKind::audio);  // its track comes once both are connected
  negotiate(ab, ba.get(), nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return connected(ab) && connected(ba.get()); }, 30000));
  const std::vector<GstElement*> links = elementsOf(pipeline->bin(), "webrtcbin");
  ASSERT_EQ(links.size(), 1u);
  Freed linkFreed(links[0]);
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_signal_emit_by_name(links[0], "get-transceiver", 0, &transceiver);
  ASSERT_NE(transceiver, nullptr);
  Freed transceiverFreed(transceiver);
  gst_object_unref(transceiver);

  ab->setTrack(audio, a.microphone);
  ASSERT_TRUE(waitWithoutEvents([&] { return !elementsOf(pipeline->bin(), "opusdec").empty(); }, 30s))
      << "the stream never reached the link";
  ba->close();
  ba.reset();

  EXPECT_TRUE(QTest::qWaitFor([] { return Teardown::pending() == 0; }, 60000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return linkFreed() && transceiverFreed(); }, 30000))
      << "still there: link " << !linkFreed() << ", transceiver " << !transceiverFreed();
  pipeline->stop();
}

// The open of a capture waits while the last one goes down. A call that ends meanwhile takes its
// pipeline down at once, and the open fails rather than start a capture in it.
TEST(GstCapture, AnOpenWaitingForTheLastCaptureHoldsNothingOfACallThatEnds) {
  auto other = std::make_shared<CallPipeline>(loopbackOptions(440));
  for (const MediaKind kind : {MediaKind::audio, MediaKind::video}) {
    SCOPED_TRACE(kind == MediaKind::audio ? "microphone" : "camera");
    GstElement* source = makeElement("audiotestsrc");
    g_object_set(source, "is-live", TRUE, "samplesperbuffer", 960, nullptr);
    auto going = std::make_shared<GstLocalTrack>(other, MediaKind::audio, std::vector<GstElement*>{source});
    ASSERT_TRUE(QTest::qWaitFor([&] { return going->delivering(); }, 60000));
    const std::shared_ptr<StreamGate> gate = StreamGate::on(source);
    {
      std::unique_lock lock(gate->mutex);
      ASSERT_TRUE(gate->changed.wait_for(lock, 60s, [&] { return gate->holding; }));
    }
    going->stop();
    ASSERT_GE(Teardown::pending(), 1);

    auto stack = std::make_unique<GstWebRtcStack>(loopbackOptions(660));
    const std::weak_ptr<const CallPipeline> pipeline = stack->pipelineForTesting();
    std::shared_ptr<MediaTrack> opened;
    std::optional<QString> failure;
    bool done = false;
    QObject context;
    const auto open = [](GstWebRtcStack& stack, MediaKind kind, std::shared_ptr<MediaTrack>& opened,
                         std::optional<QString>& failure) -> QCoro::Task<void> {
      try {
        QCoro::Task<std::shared_ptr<MediaTrack>> opening =
            kind == MediaKind::audio ? stack.openMicrophone({}) : stack.openCamera({});
        opened = co_await std::move(opening);
      } catch (const WebRtcError& error) {
        failure = QString::fromUtf8(error.what());
      }
    };
    QCoro::connect(open(*stack, kind, opened, failure), &context, [&] { done = true; });
    stack.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return pipeline.expired(); }, 60000))
        << "the open holds the pipeline of the call that ended";

    gate->release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 60000));
    EXPECT_FALSE(opened) << "a capture opened in the call that ended";
    EXPECT_EQ(failure, QStringLiteral("a chamada terminou"));
    opened.reset();
    going.reset();
    EXPECT_TRUE(QTest::qWaitFor([] { return Teardown::pending() == 0; }, 60000));
  }
  other->stop();
}

// A screen quality change reaches the capture that runs: smaller frames at another rate, and
// back to the source's own size when the limit is above it.
TEST(GstCall, ScreenConstraintsReshapeTheRunningCapture) {
  End a(440);
  const std::shared_ptr<MediaTrack> screen = await(a.stack->openScreen({std::nullopt, 30}));
  auto* capture = dynamic_cast<GstLocalTrack*>(screen.get());
  ASSERT_NE(capture, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return screen->height() == 720 && capture->framerate() == 30; }, 60000));

  EXPECT_TRUE(screen->applyConstraints(854, 480, 5));
  EXPECT_TRUE(QTest::qWaitFor([&] { return screen->height() == 480 && capture->framerate() == 5; }, 60000))
      << screen->height().value_or(0) << " " << capture->framerate();
  EXPECT_TRUE(screen->applyConstraints(3840, 2160, 60));
  EXPECT_TRUE(QTest::qWaitFor([&] { return screen->height() == 720 && capture->framerate() == 60; }, 60000))
      << screen->height().value_or(0) << " " << capture->framerate();
  // Audio and received tracks keep what they have.
  EXPECT_FALSE(a.microphone->applyConstraints(640, 360, 15));
}

// "screen:N" captures the Nth screen's own area in the display's pixels, the first one too
// (without an area the capture would take every monitor at once).
TEST(GstScreen, NamedScreenGivesItsOwnArea) {
  const QList<QRect> screens{QRect(0, 0, 2560, 1440), QRect(2560, 0, 1920, 1080)};
  EXPECT_EQ(GstWebRtcStack::screenArea(QStringLiteral("screen:0"), screens), screens[0]);
  EXPECT_EQ(GstWebRtcStack::screenArea(QStringLiteral("screen:1"), screens), screens[1]);
  for (const char* unknown : {"screen:2", "screen:-1", "screen:", "screen:x", "window:0x1"}) {
    EXPECT_EQ(GstWebRtcStack::screenArea(QString::fromLatin1(unknown), screens), std::nullopt) << unknown;
  }
}

// A microphone that cannot be reached fails its open, whatever stand-in source the sound
// layer falls back on, so that the call can say it has no microphone.
TEST(GstMicrophone, WithoutASoundServerTheOpenFails) {
  const QByteArray saved = qgetenv("PULSE_SERVER");
  qputenv("PULSE_SERVER", "unix:/nonexistent/brindamel-test");
  {
    GstStackOptions options = loopbackOptions(440);
    options.toneHz.reset();
    GstWebRtcStack stack(options);
    EXPECT_THROW(await(stack.openMicrophone({})), WebRtcError);
  }
  if (saved.isNull()) qunsetenv("PULSE_SERVER");
  else qputenv("PULSE_SERVER", saved);
}

TEST(GstCall, IceRestartIsRefused) {
  End a(440);
  GstPeerConnection* pc = a.connect();
  pc->addTransceiver(MediaKind::audio);
  EXPECT_FALSE(a.stack->capabilities().iceRestart);
  EXPECT_THROW(await(pc->createOffer({/*iceRestart=*/true})), WebRtcError);
}

}  // namespace
}  // namespace brindamel::webrtc::gst

#include "gst_call_test.moc"
