// The codecs the GStreamer stack sends and receives, with fixed payload types so that every
// peer of a mesh offers and answers the same numbers.
#pragma once

#include "platform/webrtc/gst/gst_support.h"
#include "platform/webrtc/webrtc_types.h"

#include <gst/gst.h>

#include <QList>
#include <QString>

namespace brindamel::webrtc::gst {

struct CodecSpec {
  const char* encodingName;  // as in the SDP and RTP caps: "OPUS", "VP8", "VP9", "H264"
  const char* mimeType;
  MediaKind kind;
  int payloadType;
  int clockRate;
  const char* encoder;
  const char* payloader;
  const char* depayloader;
  const char* decoder;
};

// By encoding name, case-insensitive; null when unknown.
const CodecSpec* codecByName(const QString& encodingName);
const CodecSpec* codecByMime(const QString& mimeType);

QList<CodecCapability> receiveCapabilities(MediaKind kind);

// Codec preferences as webrtcbin takes them: one RTP caps structure per codec, best first.
// Codecs this stack does not know are left out; none known gives all of the kind.
CapsPtr codecPreferenceCaps(MediaKind kind, const QList<CodecCapability>& codecs);

}  // namespace brindamel::webrtc::gst
