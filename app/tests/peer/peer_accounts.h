// What the end-to-end tests do to set up their peers: a peer with a new account, its contact
// link, and the wait for a contact's profile.
#pragma once

#include "peer_harness.h"

#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace brindamel::testing {

// The end of a peer's log, for a failure's message.
inline QString peerLogTail(const QString& dataDir) {
  QFile file(dataDir + QStringLiteral(".log"));
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll().right(3000)) : QString();
}

// A peer in `dataDir` with a new account named `name`, on `relayUrl`.
inline std::unique_ptr<PeerRunner> newAccount(const QString& dataDir, const QString& name, const QString& relayUrl) {
  auto peer = std::make_unique<PeerRunner>(dataDir, relayUrl);
  EXPECT_EQ(peer->start(), QStringLiteral("needs_setup")) << peerLogTail(dataDir).toStdString();
  const Json created = peer->command("create_account", Json{{"name", name.toStdString()}});
  EXPECT_TRUE(created.value("ok", false)) << created.dump();
  return peer;
}

inline std::string linkOf(PeerRunner& peer) {
  const Json reply = peer.command("my_link");
  EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
  return reply.value("link", std::string());
}

// Whether `peer` got the profile `from` sends its new contacts.
inline bool waitProfile(PeerRunner& peer, const std::string& from) {
  return peer.command("wait", Json{{"event", "envelope"}, {"where", Json{{"type", "profile"}, {"from", from}}},
                                   {"timeout_ms", 60000}},
                      std::chrono::seconds(70))
      .value("ok", false);
}

}  // namespace brindamel::testing
