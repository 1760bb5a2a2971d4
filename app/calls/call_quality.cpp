#include "calls/call_quality.h"

#include <QRegularExpression>

#include <array>
#include <utility>

namespace brindamel {

namespace {

// Presets by source, then by quality in ranking order.
constexpr std::array<std::array<VideoPreset, 4>, 3> kPresets{{
    {{{640, 360, 15, 300}, {1280, 720, 30, 1200}, {1920, 1080, 30, 2500}, {1920, 1080, 60, 5000}}},
    {{{1280, 720, 5, 500}, {1920, 1080, 15, 1500}, {2560, 1440, 30, 4000}, {3840, 2160, 30, 15000}}},
    {{{854, 480, 30, 800}, {1280, 720, 30, 2000}, {1920, 1080, 60, 5000}, {3840, 2160, 60, 20000}}},
}};

VideoQuality lowered(VideoQuality sending, std::optional<VideoQuality> wanted) {
  return (wanted && *wanted < sending) ? *wanted : sending;
}

double scaleDownFor(int captureHeight, int presetHeight) {
  if (captureHeight > 0 && captureHeight > presetHeight && presetHeight > 0) {
    return double(captureHeight) / double(presetHeight);
  }
  return 1.0;
}

using Parameter = std::pair<QString, QString>;

std::vector<Parameter> opusParameters(AudioMode mode) {
  if (mode == AudioMode::altaFidelidade) {
    return {{QStringLiteral("useinbandfec"), QStringLiteral("1")},           {QStringLiteral("usedtx"), QStringLiteral("0")},
            {QStringLiteral("stereo"), QStringLiteral("1")},                 {QStringLiteral("sprop-stereo"), QStringLiteral("1")},
            {QStringLiteral("maxaveragebitrate"), QStringLiteral("256000")}, {QStringLiteral("maxplaybackrate"), QStringLiteral("48000")}};
  }
  return {{QStringLiteral("useinbandfec"), QStringLiteral("1")},
          {QStringLiteral("usedtx"), QStringLiteral("1")},
          {QStringLiteral("stereo"), QStringLiteral("0")},
          {QStringLiteral("sprop-stereo"), QStringLiteral("0")},
          {QStringLiteral("maxaveragebitrate"), QStringLiteral("48000")}};
}

QString joinParameters(const std::vector<Parameter>& parameters) {
  QStringList pieces;
  for (const auto& [key, value] : parameters) {
    pieces.append(value.isEmpty() ? key : key + u'=' + value);
  }
  return pieces.join(u';');
}

}  // namespace

QString toString(AudioMode mode) {
  return mode == AudioMode::voz ? QStringLiteral("voz") : QStringLiteral("altaFidelidade");
}

QString toString(VideoSource source) {
  switch (source) {
    case VideoSource::camera: return QStringLiteral("camera");
    case VideoSource::screen: return QStringLiteral("screen");
    case VideoSource::screenMotion: return QStringLiteral("screenMotion");
  }
  return {};
}

QString toString(VideoQuality quality) {
  switch (quality) {
    case VideoQuality::economia: return QStringLiteral("economia");
    case VideoQuality::normal: return QStringLiteral("normal");
    case VideoQuality::alta: return QStringLiteral("alta");
    case VideoQuality::maxima: return QStringLiteral("maxima");
  }
  return {};
}

QString videoQualityLabel(VideoQuality quality) {
  switch (quality) {
    case VideoQuality::economia: return QStringLiteral("Economia");
    case VideoQuality::normal: return QStringLiteral("Normal");
    case VideoQuality::alta: return QStringLiteral("Alta");
    case VideoQuality::maxima: return QStringLiteral("Máxima");
  }
  return {};
}

std::optional<VideoQuality> parseVideoQuality(const Json& value) {
  const std::optional<QString> text = jsonText(value);
  if (!text) return std::nullopt;
  for (VideoQuality quality : {VideoQuality::economia, VideoQuality::normal, VideoQuality::alta,
                               VideoQuality::maxima}) {
    if (toString(quality) == *text) return quality;
  }
  return std::nullopt;
}

QString VideoPreset::toString() const {
  return QStringLiteral("%1p%2 · %3kbps").arg(height).arg(fps).arg(maxKbps);
}

VideoPreset CallQuality::preset(VideoSource source, VideoQuality quality) {
  return kPresets.at(std::size_t(source)).at(std::size_t(quality));
}

int CallQuality::micKbps(AudioMode mode) {
  return mode == AudioMode::altaFidelidade ? kMicKbpsAltaFidelidade : kMicKbpsVoz;
}

int CallQuality::perPeerVideoKbps(AudioMode mode, int peers, const VideoPreset& preset,
                                  int streams) {
  if (peers < 1) return preset.maxKbps;
  const int divisor = std::max(streams, 1) * peers;
  const int audio = peers * micKbps(mode);
  // Integer division truncates toward zero, also for a budget that audio already used up.
  const int budget = (kUplinkKbps - audio) / divisor;
  return std::max(std::min(budget, preset.maxKbps), kMinVideoKbps);
}

Json CallQuality::audioConstraints(AudioMode mode) {
  if (mode == AudioMode::voz) {
    return Json{{"echoCancellation", true}, {"noiseSuppression", true}, {"autoGainControl", true}};
  }
  return Json{{"echoCancellation", false}, {"noiseSuppression", false},
              {"autoGainControl", false},  {"channelCount", 2},
              {"sampleRate", 48000}};
}

Json CallQuality::cameraConstraints(const VideoPreset& preset, bool front) {
  return Json{{"facingMode", front ? "user" : "environment"},
              {"width", Json{{"ideal", preset.width}}},
              {"height", Json{{"ideal", preset.height}}},
              {"frameRate", Json{{"ideal", preset.fps}}}};
}

SlotLimits CallQuality::cameraLimits(AudioMode mode, int peers, int streams, VideoQuality sending,
                                     std::optional<VideoQuality> wanted) {
  const VideoPreset sent = preset(VideoSource::camera, lowered(sending, wanted));
  const int captureHeight = preset(VideoSource::camera, sending).height;
  return SlotLimits{perPeerVideoKbps(mode, peers, sent, streams), sent.fps,
                    scaleDownFor(captureHeight, sent.height), QStringLiteral("balanced")};
}

SlotLimits CallQuality::screenLimits(AudioMode mode, int peers, int streams, bool motion,
                                     VideoQuality sending, std::optional<VideoQuality> wanted,
                                     std::optional<int> captureHeight) {
  const VideoSource source = motion ? VideoSource::screenMotion : VideoSource::screen;
  const VideoPreset sent = preset(source, lowered(sending, wanted));
  const int height = captureHeight.value_or(preset(source, sending).height);
  return SlotLimits{perPeerVideoKbps(mode, peers, sent, streams), sent.fps,
                    scaleDownFor(height, sent.height),
                    motion ? QStringLiteral("maintain-framerate") : QStringLiteral("maintain-resolution")};
}

const QStringList& CallQuality::cameraCodecOrder() {
  static const QStringList order{QStringLiteral("video/vp8"), QStringLiteral("video/vp9"), QStringLiteral("video/h264")};
  return order;
}

const QStringList& CallQuality::screenCodecOrder() {
  static const QStringList order{QStringLiteral("video/vp9"), QStringLiteral("video/vp8"), QStringLiteral("video/h264")};
  return order;
}

QString CallQuality::mungeOpus(const QString& sdp, AudioMode mode) {
  static const QRegularExpression opusMap(QStringLiteral("a=rtpmap:(\\d+) opus/48000"),
                                          QRegularExpression::CaseInsensitiveOption);
  const QRegularExpressionMatch match = opusMap.match(sdp);
  if (!match.hasMatch()) return sdp;
  const QString payloadType = match.captured(1);

  const QString separator = sdp.contains(QStringLiteral("\r\n")) ? QStringLiteral("\r\n") : QStringLiteral("\n");
  QStringList lines = sdp.split(separator);
  const QString prefix = QStringLiteral("a=fmtp:") + payloadType + u' ';
  const std::vector<Parameter> wanted = opusParameters(mode);

  const qsizetype formatLine = lines.indexOf(
      QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(prefix) + QStringLiteral(".*"),
                         QRegularExpression::DotMatchesEverythingOption));
  if (formatLine < 0) {
    const QString rtpmap = QStringLiteral("a=rtpmap:") + payloadType + QStringLiteral(" opus");
    qsizetype at = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
      if (lines[i].toLower().startsWith(rtpmap)) {
        at = i + 1;
        break;
      }
    }
    lines.insert(at, prefix + joinParameters(wanted));
    return lines.join(separator);
  }

  std::vector<Parameter> parameters;
  for (const QString& raw : lines[formatLine].mid(prefix.size()).split(u';')) {
    const QString piece = raw.trimmed();
    if (piece.isEmpty()) continue;
    const qsizetype equals = piece.indexOf(u'=');
    if (equals < 0) {
      parameters.emplace_back(piece, QString());
    } else {
      parameters.emplace_back(piece.left(equals), piece.mid(equals + 1));
    }
  }
  for (const auto& [key, value] : wanted) {
    const auto existing = std::find_if(parameters.begin(), parameters.end(),
                                       [&](const Parameter& p) { return p.first == key; });
    if (existing != parameters.end()) {
      existing->second = value;
    } else {
      parameters.emplace_back(key, value);
    }
  }
  lines[formatLine] = prefix + joinParameters(parameters);
  return lines.join(separator);
}

}  // namespace brindamel
