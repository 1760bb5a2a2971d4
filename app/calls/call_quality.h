// What a device sends into a mesh call: audio profiles, the video presets, the per-peer bitrate
// budget, the preferred video codecs and the Opus parameters of every session description.
// Everything here is pure.
#pragma once

#include "core/strict_json.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace brindamel {

// `voz`: speech with echo cancellation, noise suppression and gain control.
// `altaFidelidade`: stereo high-fidelity audio without those filters.
enum class AudioMode { voz, altaFidelidade };

// `screen` is tuned for sharp text, `screenMotion` for movement.
enum class VideoSource { camera, screen, screenMotion };

// The order is the ranking: `economia` is the lowest.
enum class VideoQuality { economia, normal, alta, maxima };

QString toString(AudioMode mode);
QString toString(VideoSource source);
QString toString(VideoQuality quality);
// The label the call screens show ("Economia", "Normal", "Alta", "Máxima").
QString videoQualityLabel(VideoQuality quality);
// The quality whose name equals `value` when it is a text; nullopt otherwise.
std::optional<VideoQuality> parseVideoQuality(const Json& value);

struct VideoPreset {
  int width = 0;
  int height = 0;
  int fps = 0;
  int maxKbps = 0;

  // "720p30 · 1200kbps"
  QString toString() const;
  friend bool operator==(const VideoPreset&, const VideoPreset&) = default;
};

// What one sender slot of one link is told: bitrate, frame rate, resolution scale-down and
// degradation preference.
struct SlotLimits {
  int kbps = 0;
  int fps = 0;
  double scaleDown = 1.0;
  QString degradation;

  friend bool operator==(const SlotLimits&, const SlotLimits&) = default;
};

class CallQuality {
public:
  // The whole uplink a device spends on video and audio, shared by every copy sent.
  static constexpr int kUplinkKbps = 8000;
  // No video copy is ever told less than this.
  static constexpr int kMinVideoKbps = 150;
  // Audio send ceilings: the microphone slot per mode, and the screen's audio slot.
  static constexpr int kMicKbpsVoz = 48;
  static constexpr int kMicKbpsAltaFidelidade = 256;
  static constexpr int kScreenAudioKbps = 128;

  static VideoPreset preset(VideoSource source, VideoQuality quality);

  // The bitrate of one video stream to one peer when `streams` video streams go to each of
  // `peers` peers; the preset's maximum when there are no peers.
  static int perPeerVideoKbps(AudioMode mode, int peers, const VideoPreset& preset, int streams);

  static int micKbps(AudioMode mode);

  // The microphone and camera capture constraints.
  static Json audioConstraints(AudioMode mode);
  static Json cameraConstraints(const VideoPreset& preset, bool front);

  // The camera slot's limits for one link. The peer's wish (`wanted`, nullopt = automatic) can
  // only lower the quality sent, never raise it; the capture stays at `sending`'s preset and the
  // copy is scaled down from it.
  static SlotLimits cameraLimits(AudioMode mode, int peers, int streams, VideoQuality sending,
                                 std::optional<VideoQuality> wanted);
  // The screen video slot's limits for one link. `captureHeight` is the height the screen
  // capture reports, when it reports one.
  static SlotLimits screenLimits(AudioMode mode, int peers, int streams, bool motion,
                                 VideoQuality sending, std::optional<VideoQuality> wanted,
                                 std::optional<int> captureHeight);

  // The preferred video codecs of the camera and the screen slots, most wanted first.
  static const QStringList& cameraCodecOrder();
  static const QStringList& screenCodecOrder();

  // `codecs` ordered by the position of their lower-cased MIME type in `preferred` (absent ones
  // last); stable within a rank, nothing removed, so retransmission codecs stay after the rest.
  template <typename Codec>
  static std::vector<Codec> sortCodecs(std::vector<Codec> codecs, const QStringList& preferred,
                                       const std::function<QString(const Codec&)>& mimeOf) {
    const auto rank = [&](const Codec& codec) {
      const qsizetype at = preferred.indexOf(mimeOf(codec).toLower());
      return at < 0 ? preferred.size() : at;
    };
    std::stable_sort(codecs.begin(), codecs.end(),
                     [&](const Codec& a, const Codec& b) { return rank(a) < rank(b); });
    return codecs;
  }

  // `sdp` with the format parameters of its first Opus payload type set for `mode`; unchanged
  // when it offers no Opus. Lines keep the text's own separator.
  static QString mungeOpus(const QString& sdp, AudioMode mode);
};

}  // namespace brindamel
