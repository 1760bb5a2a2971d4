// A media track: local capture (microphone, camera, screen) or media received from a peer.
#pragma once

#include "platform/webrtc/webrtc_types.h"

#include <QString>

#include <optional>

namespace brindamel::webrtc {

class VideoRenderer;

// Tracks are shared: the same local track goes to the matching slot of every connection of a
// call. All members are called on the UI thread.
class MediaTrack {
 public:
  virtual ~MediaTrack() = default;

  virtual QString id() const = 0;
  virtual MediaKind kind() const = 0;
  virtual bool isRemote() const = 0;

  // A disabled audio track sends silence, a disabled video track no frames; the connections
  // stay as they are.
  virtual void setEnabled(bool enabled) = 0;
  virtual bool enabled() const = 0;

  // Ends the capture for good; every connection that sent it sends nothing from then on.
  virtual void stop() = 0;
  virtual bool stopped() const = 0;

  // The height of the frames as captured, when known (video only).
  virtual std::optional<int> height() const = 0;

  // Reshapes a running capture: its frames scaled down to fit within width × height (never
  // up) and delivered at `fps`. False, and nothing changed, for a track that cannot (audio,
  // media from a peer, a capture opened with fixed constraints).
  virtual bool applyConstraints(int width, int height, double fps) {
    (void)width;
    (void)height;
    (void)fps;
    return false;
  }

  // Renderers that show this track's frames. A renderer calls these itself (see VideoRenderer).
  virtual void addRenderer(VideoRenderer* renderer) = 0;
  virtual void removeRenderer(VideoRenderer* renderer) = 0;
};

}  // namespace brindamel::webrtc
