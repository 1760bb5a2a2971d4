#include "calls/call_quality.h"

#include <gtest/gtest.h>

#include <string>

namespace brindamel {
namespace {

TEST(CallQualityTest, PerPeerVideoBudget) {
  struct Case {
    const char* name;
    AudioMode mode;
    int peers;
    VideoPreset preset;
    int streams;
    int kbps;
  };
  const VideoPreset cameraNormal = CallQuality::preset(VideoSource::camera, VideoQuality::normal);
  const VideoPreset cameraMaxima = CallQuality::preset(VideoSource::camera, VideoQuality::maxima);
  const VideoPreset screenMotionMax =
      CallQuality::preset(VideoSource::screenMotion, VideoQuality::maxima);
  const Case cases[] = {
      // (8000 - 4 * 48) / (2 * 4)
      {"four peers, camera and screen", AudioMode::voz, 4, cameraNormal, 2, 976},
      // budget 7952, held to the preset's 5000
      {"one peer at maxima", AudioMode::voz, 1, cameraMaxima, 1, 5000},
      // (8000 - 7 * 256) / 14 = 443.4, truncated
      {"seven peers, high fidelity", AudioMode::altaFidelidade, 7, cameraNormal, 2, 443},
      // (8000 - 7 * 256) / 56 = 110: raised to the floor
      {"budget under the floor", AudioMode::altaFidelidade, 7, cameraNormal, 8, 150},
      {"no peers", AudioMode::voz, 0, screenMotionMax, 2, 20000},
      {"no streams counts as one", AudioMode::voz, 1, screenMotionMax, 0, 7952},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CallQuality::perPeerVideoKbps(c.mode, c.peers, c.preset, c.streams), c.kbps);
  }
}

TEST(CallQualityTest, PresetsAndTheirText) {
  EXPECT_EQ(CallQuality::preset(VideoSource::camera, VideoQuality::economia),
            (VideoPreset{640, 360, 15, 300}));
  EXPECT_EQ(CallQuality::preset(VideoSource::screen, VideoQuality::maxima),
            (VideoPreset{3840, 2160, 30, 15000}));
  EXPECT_EQ(CallQuality::preset(VideoSource::screenMotion, VideoQuality::economia),
            (VideoPreset{854, 480, 30, 800}));
  EXPECT_EQ(CallQuality::preset(VideoSource::camera, VideoQuality::normal).toString(),
            QStringLiteral("720p30 · 1200kbps"));
  EXPECT_EQ(parseVideoQuality(Json("maxima")), VideoQuality::maxima);
  EXPECT_EQ(parseVideoQuality(Json("Máxima")), std::nullopt);
  EXPECT_EQ(parseVideoQuality(Json(2)), std::nullopt);
}

TEST(CallQualityTest, PeerWishOnlyLowersWhatIsSent) {
  struct Case {
    const char* name;
    VideoQuality sending;
    std::optional<VideoQuality> wanted;
    SlotLimits limits;
  };
  // Two peers, camera only, voz: the budget (7904 / 2 = 3952) is above every camera preset.
  const Case cases[] = {
      {"economia asked under alta", VideoQuality::alta, VideoQuality::economia,
       {300, 15, 3.0, QStringLiteral("balanced")}},
      {"maxima asked under normal", VideoQuality::normal, VideoQuality::maxima,
       {1200, 30, 1.0, QStringLiteral("balanced")}},
      {"automatic", VideoQuality::alta, std::nullopt, {2500, 30, 1.0, QStringLiteral("balanced")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CallQuality::cameraLimits(AudioMode::voz, 2, 1, c.sending, c.wanted), c.limits);
  }

  // A shared screen scales from the height its capture reports.
  EXPECT_EQ(CallQuality::screenLimits(AudioMode::voz, 1, 1, /*motion=*/false, VideoQuality::alta,
                                      VideoQuality::economia, /*captureHeight=*/1440),
            (SlotLimits{500, 5, 2.0, QStringLiteral("maintain-resolution")}));
  EXPECT_EQ(CallQuality::screenLimits(AudioMode::voz, 1, 1, /*motion=*/true, VideoQuality::normal,
                                      std::nullopt, std::nullopt),
            (SlotLimits{2000, 30, 1.0, QStringLiteral("maintain-framerate")}));
}

TEST(CallQualityTest, MungeOpus) {
  struct Case {
    const char* name;
    AudioMode mode;
    QString sdp;
    QString expected;
  };
  const QString rtpmap = QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\na=rtpmap:111 opus/48000/2\r\n");
  const Case cases[] = {
      {"existing parameters kept and overlaid", AudioMode::voz,
       rtpmap + QStringLiteral("a=fmtp:111 minptime=10;useinbandfec=1\r\na=rtpmap:0 PCMU/8000\r\n"),
       rtpmap + QStringLiteral("a=fmtp:111 minptime=10;useinbandfec=1;usedtx=1;stereo=0;"
                               "sprop-stereo=0;maxaveragebitrate=48000\r\na=rtpmap:0 PCMU/8000\r\n")},
      {"bare key and blanks kept", AudioMode::voz,
       rtpmap + QStringLiteral("a=fmtp:111 flag; stereo=1 ;;usedtx=0\r\n"),
       rtpmap + QStringLiteral("a=fmtp:111 flag;stereo=0;usedtx=1;useinbandfec=1;sprop-stereo=0;"
                               "maxaveragebitrate=48000\r\n")},
      {"inserted after the Opus line", AudioMode::altaFidelidade,
       rtpmap + QStringLiteral("a=rtpmap:0 PCMU/8000\r\n"),
       rtpmap + QStringLiteral("a=fmtp:111 useinbandfec=1;usedtx=0;stereo=1;sprop-stereo=1;"
                               "maxaveragebitrate=256000;maxplaybackrate=48000\r\n"
                               "a=rtpmap:0 PCMU/8000\r\n")},
      {"no Opus", AudioMode::voz, QStringLiteral("m=audio 9 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"),
       QStringLiteral("m=audio 9 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n")},
      {"line feeds only", AudioMode::voz,
       QStringLiteral("m=audio 9 RTP/AVP 96\na=rtpmap:96 OPUS/48000/2\na=fmtp:96 minptime=10\n"),
       QStringLiteral("m=audio 9 RTP/AVP 96\na=rtpmap:96 OPUS/48000/2\na=fmtp:96 minptime=10;"
                      "useinbandfec=1;usedtx=1;stereo=0;sprop-stereo=0;maxaveragebitrate=48000\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CallQuality::mungeOpus(c.sdp, c.mode), c.expected);
  }
}

TEST(CallQualityTest, SortCodecsKeepsEveryCodecInPreferredOrder) {
  struct Codec {
    QString mime;
    int payload;
  };
  const std::function<QString(const Codec&)> mimeOf = [](const Codec& c) { return c.mime; };
  const std::vector<Codec> capabilities{{QStringLiteral("video/H264"), 102},
                                        {QStringLiteral("video/VP8"), 96},
                                        {QStringLiteral("video/rtx"), 97},
                                        {QStringLiteral("video/VP9"), 98},
                                        {QStringLiteral("video/rtx"), 99}};
  const auto order = [&](const QStringList& preferred) {
    std::vector<int> payloads;
    for (const Codec& c : CallQuality::sortCodecs(capabilities, preferred, mimeOf)) {
      payloads.push_back(c.payload);
    }
    return payloads;
  };
  EXPECT_EQ(order(CallQuality::cameraCodecOrder()), (std::vector<int>{96, 98, 102, 97, 99}));
  EXPECT_EQ(order(CallQuality::screenCodecOrder()), (std::vector<int>{98, 96, 102, 97, 99}));
}

}  // namespace
}  // namespace brindamel
