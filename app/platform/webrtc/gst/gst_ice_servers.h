// The ICE server list in the forms webrtcbin takes: one "stun://host:port" and any number of
// "turn(s)://user:password@host:port?transport=..." addresses.
#pragma once

#include "platform/webrtc/webrtc_types.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace brindamel::webrtc::gst {

struct GstIceServers {
  std::optional<QString> stunServer;  // webrtcbin holds only one: the first usable one
  QStringList turnServers;
};

// "stun:host[:port]" → "stun://host:port" (port 3478 when absent); none when malformed.
std::optional<QString> gstStunUrl(const QString& url);

// "turn:host[:port][?transport=udp|tcp]" or "turns:..." with its credentials → the
// "turn(s)://user:password@host:port[?transport=...]" form. User and password are
// percent-escaped, since the time-limited user names hold ":" and passwords base64's "+/=".
// Default ports: 3478 for turn, 5349 for turns. None when malformed or without credentials.
std::optional<QString> gstTurnUrl(const QString& url, const QString& username,
                                  const QString& credential);

GstIceServers gstIceServers(const QList<IceServer>& servers);

}  // namespace brindamel::webrtc::gst
