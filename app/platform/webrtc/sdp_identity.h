// The part of a session description that says which transport session it belongs to.
#pragma once

#include <QString>

#include <optional>

namespace brindamel::webrtc {

// The ICE user fragment and the DTLS fingerprint of a description (the first of each, session or
// media level). Two offers with the same identity continue one session; a new ufrag or a new
// fingerprint means the peer started a new connection.
struct SessionIdentity {
  QString iceUfrag;
  QString fingerprint;  // "sha-256 AB:CD:..." with the hash name in lower case

  bool operator==(const SessionIdentity&) const = default;

  // None when the description carries neither line.
  static std::optional<SessionIdentity> of(const QString& sdp);
};

// True when `offer` starts a new transport session compared with the `current` remote
// description (none counts as new).
bool startsNewSession(const std::optional<QString>& current, const QString& offer);

}  // namespace brindamel::webrtc
