// WebRtcStack: the media engine of one call. It owns the call's capture, playback and
// connections; MediaDevices open capture into it and every PeerConnection belongs to it.
#pragma once

#include "platform/webrtc/media_devices.h"
#include "platform/webrtc/peer_connection.h"
#include "platform/webrtc/video_renderer.h"
#include "platform/webrtc/webrtc_types.h"

#include <QList>

#include <functional>
#include <memory>

namespace brindamel::webrtc {

class WebRtcStack {
 public:
  virtual ~WebRtcStack() = default;

  virtual StackCapabilities capabilities() const = 0;

  // A new connection of this call. Throws WebRtcError when the stack cannot make one.
  virtual std::unique_ptr<PeerConnection> createPeerConnection(PeerConnectionConfig config) = 0;

  virtual MediaDevices& mediaDevices() = 0;

  // The codecs this stack receives, of one kind.
  virtual QList<CodecCapability> receiverCapabilities(MediaKind kind) const = 0;

  std::unique_ptr<VideoRenderer> createVideoRenderer() { return std::make_unique<VideoRenderer>(); }
};

// Makes the stack of a new call.
using WebRtcStackFactory = std::function<std::unique_ptr<WebRtcStack>()>;

}  // namespace brindamel::webrtc
