// One-to-one conversations between two brindamel-peer programs over a real relay: statuses,
// edits, deletions, view-once messages, a large file and a notification.
#include "peer_accounts.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace brindamel::testing {
namespace {

using namespace std::chrono_literals;

class PeerMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_dir.isValid());
    _relay = std::make_unique<RelayRunner>(_dir.filePath(QStringLiteral("r")));
    ASSERT_TRUE(_relay->start());
    a = account("a");
    b = account("b");
    aKey = trust(*b, *a);
    bKey = trust(*a, *b);
  }

  void TearDown() override {
    if (a) {
      EXPECT_TRUE(a->stop());
    }
    if (b) {
      EXPECT_TRUE(b->stop());
    }
    if (_relay) {
      EXPECT_EQ(_relay->finish(), "");
    }
  }

  std::unique_ptr<PeerRunner> account(const std::string& name) {
    const QString named = QString::fromStdString(name);
    return newAccount(_dir.filePath(named), named, _relay->url());
  }

  // `from` takes `to` as a contact; the contact's account key.
  static std::string trust(PeerRunner& from, PeerRunner& to) {
    const Json me = to.command("whoami");
    const Json reply = from.command("trust_contact", Json{{"list", me["device_list"]}});
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    return me.value("account", std::string());
  }

  static Json wait(PeerRunner& peer, const std::string& event, Json where, int timeoutMs = 60000) {
    return peer.command("wait", Json{{"event", event}, {"where", std::move(where)}, {"timeout_ms", timeoutMs}},
                        std::chrono::milliseconds(timeoutMs + 10000));
  }

  static Json row(PeerRunner& peer, const std::string& conv, const std::string& id) {
    const Json reply = peer.command("messages", Json{{"conv", conv}});
    for (const Json& m : reply.value("messages", Json::array())) {
      if (m.value("id", std::string()) == id) return m;
    }
    return Json::object();
  }

  // Waits until `peer`'s row of the message satisfies `condition`.
  static bool rowBecomes(PeerRunner& peer, const std::string& conv, const std::string& id,
                         const std::function<bool(const Json&)>& condition) {
    return eventually([&] { return condition(row(peer, conv, id)); });
  }

  std::string send(const Json& args) {
    const Json reply = a->command("send", args);
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    return reply.value("message_id", std::string());
  }

  QTemporaryDir _dir;
  std::unique_ptr<RelayRunner> _relay;
  std::unique_ptr<PeerRunner> a;
  std::unique_ptr<PeerRunner> b;
  std::string aKey;
  std::string bKey;
};

TEST_F(PeerMessages, AMessageGoesPendingSentDeliveredAndReadAndBNotifiesOnce) {
  const std::string id = send(Json{{"conv", bKey}, {"text", "Olá"}});
  for (const char* status : {"pending", "sent", "delivered"}) {
    EXPECT_TRUE(wait(*a, "status", Json{{"id", id}, {"status", status}}).value("ok", false)) << status;
  }
  EXPECT_TRUE(wait(*b, "message", Json{{"conv", aKey}, {"id", id}, {"from", aKey}}).value("ok", false));
  EXPECT_EQ(row(*b, aKey, id).value("text", std::string()), "Olá");
  EXPECT_EQ(row(*b, aKey, id).value("status", std::string()), "delivered");

  // B is in the background: one notification, without the text.
  const Json shown = wait(*b, "notification", Json{{"kind", "message"}, {"key", aKey}});
  EXPECT_EQ(shown.value("body", std::string()), "Nova mensagem");
  EXPECT_EQ(shown.value("title", std::string()), "a");

  EXPECT_TRUE(b->command("read", Json{{"conv", aKey}}).value("ok", false));
  EXPECT_TRUE(wait(*a, "status", Json{{"id", id}, {"status", "read"}}).value("ok", false));
  EXPECT_EQ(b->eventsNamed("notification").size(), 2u) << "one shown, one cleared on reading";
}

TEST_F(PeerMessages, AnEditAndADeletionForEveryoneReachB) {
  const std::string edited = send(Json{{"conv", bKey}, {"text", "primeiro"}});
  const std::string removed = send(Json{{"conv", bKey}, {"text", "segundo"}});
  ASSERT_TRUE(wait(*b, "message", Json{{"id", removed}}).value("ok", false));
  ASSERT_TRUE(wait(*b, "message", Json{{"id", edited}}).value("ok", false));

  EXPECT_TRUE(a->command("edit", Json{{"conv", bKey}, {"message_id", edited}, {"text", " corrigido "}}).value("ok", false));
  EXPECT_TRUE(a->command("delete", Json{{"conv", bKey}, {"ids", Json::array({removed})}, {"everyone", true}}).value("ok", false));
  EXPECT_TRUE(rowBecomes(*b, aKey, edited, [](const Json& m) {
    return m.value("text", std::string()) == "corrigido" && m.value("edited", false);
  }));
  EXPECT_TRUE(rowBecomes(*b, aKey, removed, [](const Json& m) {
    return m.value("deleted", false) && m.value("text", std::string("x")).empty();
  }));
}

TEST_F(PeerMessages, BOpensAViewOnceMessageOnce) {
  const std::string id = send(Json{{"conv", bKey}, {"text", "só uma vez"}, {"view_once", true}});
  ASSERT_TRUE(wait(*b, "message", Json{{"id", id}}).value("ok", false));
  // My own copy is consumed once it went out.
  EXPECT_TRUE(rowBecomes(*a, bKey, id, [](const Json& m) {
    return m.value("view_once", false) && m.value("text", std::string("x")).empty();
  }));

  const Json first = b->command("open_view_once", Json{{"conv", aKey}, {"message_id", id}});
  EXPECT_TRUE(first.value("opened", false)) << first.dump();
  EXPECT_EQ(first.value("text", std::string()), "só uma vez");
  EXPECT_FALSE(b->command("open_view_once", Json{{"conv", aKey}, {"message_id", id}}).value("opened", true));
  EXPECT_EQ(row(*b, aKey, id).value("text", std::string("x")), "");
}

TEST_F(PeerMessages, ATwoMegabyteFileTravelsAsABlob) {
  QByteArray bytes(2 * 1024 * 1024, '\0');
  for (int i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 131 + i / 977) & 0xff);
  const QString path = _dir.filePath(QStringLiteral("grande.bin"));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
  file.close();
  const std::string sha = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();

  const std::string id = send(Json{{"conv", bKey}, {"text", "arquivo"}, {"file", path.toStdString()}});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait(*b, "message", Json{{"id", id}}).value("ok", false));
  EXPECT_TRUE(rowBecomes(*b, aKey, id, [&](const Json& m) {
    return m.value("media_sha256", Json()) == Json(sha);
  })) << row(*b, aKey, id).dump();
  const Json download = b->command("download", Json{{"conv", aKey}, {"message_id", id}});
  EXPECT_TRUE(download.value("ok", false)) << download.dump();
  EXPECT_EQ(row(*a, bKey, id).value("media_sha256", Json()), Json(sha));
}

}  // namespace
}  // namespace brindamel::testing
