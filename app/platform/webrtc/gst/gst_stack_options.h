// How a GStreamer call stack is set up: network restrictions, the silence watch, and the
// synthetic media that test programs use in place of devices.
#pragma once

#include <QStringList>

#include <chrono>
#include <optional>

namespace brindamel::webrtc::gst {

struct GstStackOptions {
  // Host TCP candidates besides UDP.
  bool iceTcp = true;
  // The only local addresses ICE may use; empty: every interface.
  QStringList localAddresses;
  // A connected link that hears nothing for this long reports disconnected, and connected
  // again once packets return. RTCP goes out at least every rtcpInterval, so muted peers stay.
  std::chrono::milliseconds silenceTimeout{10000};
  std::chrono::milliseconds silenceCheckInterval{500};
  std::chrono::milliseconds rtcpInterval{1000};
  // Jitter buffer of received media.
  int jitterLatencyMs = 200;

  // Synthetic media: the microphone is a sine tone of this frequency, ...
  std::optional<double> toneHz;
  // ... cameras and screens are test patterns, ...
  bool testVideo = false;
  // ... and the playback goes nowhere.
  bool silentPlayback = false;
};

}  // namespace brindamel::webrtc::gst
