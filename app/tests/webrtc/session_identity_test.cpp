#include "platform/webrtc/sdp_identity.h"

#include <gtest/gtest.h>

namespace brindamel::webrtc {
namespace {

QString offer(const char* ufrag, const char* fingerprint) {
  return QStringLiteral("v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
                        "a=ice-ufrag:%1\r\na=ice-pwd:x\r\na=fingerprint:%2\r\n")
      .arg(QLatin1String(ufrag), QLatin1String(fingerprint));
}

TEST(SessionIdentity, NewUfragOrFingerprintStartsANewSession) {
  const QString current = offer("abcd", "sha-256 AA:BB");
  const struct {
    const char* name;
    QString next;
    bool expectedNew;
  } cases[] = {
      {"same session renegotiated", offer("abcd", "sha-256 aa:bb"), false},
      {"ICE restarted", offer("efgh", "sha-256 AA:BB"), true},
      {"new certificate", offer("abcd", "sha-256 AA:BC"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(startsNewSession(current, c.next), c.expectedNew);
  }
  EXPECT_TRUE(startsNewSession(std::nullopt, current));
}

}  // namespace
}  // namespace brindamel::webrtc
