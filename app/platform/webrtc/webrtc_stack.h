// WebRtcStack: the media engine of one call. It owns the call's capture, playback and
// connections; MediaDevices open capture into it and every PeerConnection belongs to it.
#pragma once

#include "platform/webrtc/media_devices.h"
#include "platform/webrtc/peer_connection.h"
#include "platform/webrtc/video_renderer.h"
#include "platform/webrtc/webrtc_types.h"

#include <QCoro/QCoroTask>
#include <QList>

#include <functional>
#include <memory>
#include <type_traits>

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

// Makes the stack of a new call. A stack whose engine takes long to load the first time says so
// in `prepare`, which loads it off the UI thread; callers await it before `make`.
struct WebRtcStackFactory {
  std::function<std::unique_ptr<WebRtcStack>()> make;
  std::function<QCoro::Task<void>()> prepare;  // may be empty

  WebRtcStackFactory() = default;
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, WebRtcStackFactory> &&
             std::is_invocable_r_v<std::unique_ptr<WebRtcStack>, F&>)
  WebRtcStackFactory(F maker) : make(std::move(maker)) {}
  WebRtcStackFactory(std::function<std::unique_ptr<WebRtcStack>()> maker, std::function<QCoro::Task<void>()> preparer)
      : make(std::move(maker)), prepare(std::move(preparer)) {}

  explicit operator bool() const { return static_cast<bool>(make); }
  std::unique_ptr<WebRtcStack> operator()() const { return make(); }
};

}  // namespace brindamel::webrtc
