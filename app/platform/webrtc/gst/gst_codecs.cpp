/*
 * Keeps one fixed table of codecs and answers three kinds of question from it: which entry has a
 * given name or MIME type, which codecs this machine can run, and which RTP caps describe a
 * preference list. Lookups hand out pointers into the table, so callers share its entries. Caps
 * are built by matching the wanted MIME types against the table, with the installed codecs as the
 * fallback.
 */
#include "platform/webrtc/gst/gst_codecs.h"

#include <array>

namespace brindamel::webrtc::gst {
namespace {

// Order matters: receiveCapabilities lists codecs in this order, and the fallback in
// codecPreferenceCaps turns it into the order of preference. Payload types must stay distinct,
// since a number stands for one codec within a session.
constexpr std::array kCodecs = {
    CodecSpec{"OPUS", "audio/opus", MediaKind::audio, 111, 48000, "opusenc", "rtpopuspay",
              "rtpopusdepay", "opusdec"},
    CodecSpec{"VP8", "video/VP8", MediaKind::video, 96, 90000, "vp8enc", "rtpvp8pay",
              "rtpvp8depay", "vp8dec"},
    CodecSpec{"VP9", "video/VP9", MediaKind::video, 98, 90000, "vp9enc", "rtpvp9pay",
              "rtpvp9depay", "vp9dec"},
    CodecSpec{"H264", "video/H264", MediaKind::video, 102, 90000, "openh264enc", "rtph264pay",
              "rtph264depay", "openh264dec"},
};

// The caller owns the returned structure; codecPreferenceCaps passes it on to
// gst_caps_append_structure, which takes it over.
GstStructure* rtpStructure(const CodecSpec& codec) {
  GstStructure* s = gst_structure_new(
      "application/x-rtp", "media", G_TYPE_STRING, codec.kind == MediaKind::audio ? "audio" : "video",
      "encoding-name", G_TYPE_STRING, codec.encodingName, "payload", G_TYPE_INT, codec.payloadType,
      "clock-rate", G_TYPE_INT, codec.clockRate, nullptr);
  if (codec.kind == MediaKind::audio) {
    gst_structure_set(s, "encoding-params", G_TYPE_STRING, "2", "minptime", G_TYPE_STRING, "10",
                      "useinbandfec", G_TYPE_STRING, "1", nullptr);
  } else {
    // Picture loss indications reach the encoder as key-unit requests.
    gst_structure_set(s, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN,
                      TRUE, nullptr);
  }
  if (QLatin1String(codec.encodingName) == QLatin1String("H264")) {
    gst_structure_set(s, "packetization-mode", G_TYPE_STRING, "1", "profile-level-id",
                      G_TYPE_STRING, "42e01f", "level-asymmetry-allowed", G_TYPE_STRING, "1",
                      nullptr);
  }
  return s;
}

}  // namespace

// The result points into the constant table, so it stays valid for the whole run and must not be
// freed.
const CodecSpec* codecByName(const QString& encodingName) {
  for (const CodecSpec& codec : kCodecs) {
    if (encodingName.compare(QLatin1String(codec.encodingName), Qt::CaseInsensitive) == 0) return &codec;
  }
  return nullptr;
}

const CodecSpec* codecByMime(const QString& mimeType) {
  for (const CodecSpec& codec : kCodecs) {
    if (mimeType.compare(QLatin1String(codec.mimeType), Qt::CaseInsensitive) == 0) return &codec;
  }
  return nullptr;
}

QList<CodecCapability> receiveCapabilities(MediaKind kind) {
  QList<CodecCapability> result;
  for (const CodecSpec& codec : kCodecs) {
    if (codec.kind != kind) continue;
    // Offered only when this side can both decode and encode it: the mesh sends what it takes.
    GstElementFactory* decoder = gst_element_factory_find(codec.decoder);
    GstElementFactory* encoder = gst_element_factory_find(codec.encoder);
    if (decoder && encoder) {
      result.append({QString::fromLatin1(codec.mimeType), codec.clockRate,
                     kind == MediaKind::audio ? 2 : 0});
    }
    // Each factory found carries a reference, and one may be found without the other, so they are
    // released separately.
    if (decoder) gst_object_unref(decoder);
    if (encoder) gst_object_unref(encoder);
  }
  return result;
}

CapsPtr codecPreferenceCaps(MediaKind kind, const QList<CodecCapability>& codecs) {
  CapsPtr caps(gst_caps_new_empty());
  for (const CodecCapability& capability : codecs) {
    const CodecSpec* codec = codecByMime(capability.mimeType);
    if (codec && codec->kind == kind) gst_caps_append_structure(caps.get(), rtpStructure(*codec));
  }
  // Also reached when the codecs asked for are all of the other kind. The result can still be
  // empty if no codec of this kind has both its elements installed.
  if (gst_caps_is_empty(caps.get())) {
    for (const CodecCapability& capability : receiveCapabilities(kind)) {
      // The lookup cannot give null here: the MIME type was copied from the same table.
      gst_caps_append_structure(caps.get(), rtpStructure(*codecByMime(capability.mimeType)));
    }
  }
  return caps;
}

}  // namespace brindamel::webrtc::gst
