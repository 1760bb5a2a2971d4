// The fake stack behaves as call logic expects a stack to: offers and answers move the
// signalling states, an answering side gets the offered transceivers, and a fresh connection
// or an ICE restart changes the session identity.
#include "await_task.h"
#include "fake_webrtc.h"
#include "platform/webrtc/sdp_identity.h"

#include <gtest/gtest.h>

namespace brindamel::testing {
namespace {

using namespace brindamel::webrtc;

TEST(FakeWebRtc, NegotiatesAndKeepsSessionIdentities) {
  FakeWebRtcStack stack;
  auto offerer = stack.createPeerConnection({});
  auto answerer = stack.createPeerConnection({});
  for (MediaKind kind : {MediaKind::audio, MediaKind::video, MediaKind::video, MediaKind::audio}) {
    offerer->addTransceiver(kind);
  }
  const SessionDescription offer = await(offerer->createOffer({}));
  await(offerer->setLocalDescription(offer));
  await(answerer->setRemoteDescription(offer));
  EXPECT_EQ(answerer->signalingState(), SignalingState::haveRemoteOffer);
  const QList<TransceiverInfo> offered = answerer->transceivers();
  ASSERT_EQ(offered.size(), 4);
  EXPECT_EQ(offered[1].kind, MediaKind::video);
  EXPECT_EQ(offered[3].mid, QStringLiteral("3"));
  const SessionDescription answer = await(answerer->createAnswer());
  await(answerer->setLocalDescription(answer));
  await(offerer->setRemoteDescription(answer));
  EXPECT_EQ(offerer->signalingState(), SignalingState::stable);

  // A renegotiation on the same connection keeps the identity; a new connection does not.
  const SessionDescription again = await(offerer->createOffer({}));
  EXPECT_FALSE(startsNewSession(answerer->remoteDescription(), again.sdp));
  auto replacement = stack.createPeerConnection({});
  replacement->addTransceiver(MediaKind::audio);
  EXPECT_TRUE(startsNewSession(answerer->remoteDescription(), await(replacement->createOffer({})).sdp));
  // Like the GStreamer stack, the fake refuses ICE restarts unless told otherwise.
  EXPECT_THROW(await(offerer->createOffer({/*iceRestart=*/true})), WebRtcError);
}

TEST(FakeWebRtc, FailsWhatTheTestAsks) {
  FakeWebRtcStack stack;
  stack.failMicrophone = true;
  EXPECT_THROW(await(stack.openMicrophone({})), WebRtcError);
  auto pc = stack.createPeerConnection({});
  auto* fake = stack.lastConnection();
  fake->failNext(FakePeerConnection::Operation::createOffer);
  EXPECT_THROW(await(pc->createOffer({})), WebRtcError);
  EXPECT_NO_THROW(await(pc->createOffer({})));
}

}  // namespace
}  // namespace brindamel::testing
