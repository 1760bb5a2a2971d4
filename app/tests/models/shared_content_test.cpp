/*
 * Checks how SharedContent::of sorts a chat's messages into media, documents, audio and links,
 * newest first, and how links are found in a text and turned into addresses. The messages are
 * dated backwards from kNow, which is also passed as the current time, so expiry does not depend
 * on the clock. The helpers reduce each list to ids or link texts, which makes a wrong order or a
 * wrong member visible in one comparison.
 */
#include "models/shared_content.h"

#include <gtest/gtest.h>

namespace brindamel {
namespace {

using namespace std::chrono_literals;

const TimePoint kNow = fromMillis(1700000000000);

// A larger age gives an older message, so in the expected lists the smallest ages come first.
Message at(const QString& id, std::chrono::microseconds age, QString text, MessageOptions options = {}) {
  return Message(id, QStringLiteral("peer"), QStringLiteral("me"), std::move(text), kNow - age, false,
                 MessageStatus::read, std::move(options));
}

QStringList ids(const QList<Message>& messages) {
  QStringList out;
  for (const Message& m : messages) out << m.id;
  return out;
}

// The message id is joined to each link, so that equal links from different messages can be told
// apart.
QStringList linkTexts(const SharedContent& content) {
  QStringList out;
  for (const SharedLink& link : content.links) out << link.text + QStringLiteral("@") + link.message.id;
  return out;
}

TEST(SharedContentTest, SortsMessagesIntoTheirListsNewestFirst) {
  const QByteArray bytes("jpeg");
  // The ages are out of order on purpose, so the expected order can only come from sorting. "once"
  // has bytes and a link but appears nowhere, being view once. "timer_31" is over its 30 s and
  // loses its link as well, while "timer_30_9" counts as 30 whole seconds and stays.
  const std::vector<Message> messages = {
      at(QStringLiteral("once"), 50s, QStringLiteral("https://a.example"),
         {.attachmentType = QStringLiteral("image"), .mediaBytes = bytes, .isViewOnce = true, .isOpened = true}),
      at(QStringLiteral("timer_30_9"), 30900ms, {}, {.expiresInSeconds = 30, .attachmentType = QStringLiteral("image"),
                                                     .hasMedia = true}),
      at(QStringLiteral("timer_31"), 31s, QStringLiteral("www.gone.example"),
         {.expiresInSeconds = 30, .attachmentType = QStringLiteral("image"), .hasMedia = true}),
      at(QStringLiteral("bytes_gone"), 40s, QStringLiteral("veja www.ficou.example"),
         {.attachmentType = QStringLiteral("image"), .hasMedia = false}),
      at(QStringLiteral("photo_link"), 20s, QStringLiteral("foto em https://fotos.example/1"),
         {.attachmentType = QStringLiteral("image"), .mediaBytes = bytes}),
      at(QStringLiteral("mov"), 10s, {}, {.attachmentType = QStringLiteral("document"),
                                          .attachmentName = QStringLiteral("Férias.MOV"), .hasMedia = true}),
      at(QStringLiteral("pdf"), 5s, {}, {.attachmentType = QStringLiteral("document"),
                                         .attachmentName = QStringLiteral("a.pdf"), .hasMedia = true}),
      at(QStringLiteral("voice"), 3s, {}, {.attachmentType = QStringLiteral("audio"), .hasMedia = true}),
      at(QStringLiteral("never_expires"), 100000s, QStringLiteral("http://x.example e http://x.example"),
         {.expiresInSeconds = 0}),
  };
  const SharedContent content = SharedContent::of(messages, kNow);
  // By age these are 10 s, 20 s and 30.9 s. The document named .MOV counts as media, and
  // "bytes_gone" is missing because its hasMedia is false.
  EXPECT_EQ(ids(content.media), (QStringList{QStringLiteral("mov"), QStringLiteral("photo_link"),
                                             QStringLiteral("timer_30_9")}));
  EXPECT_EQ(ids(content.documents), QStringList{QStringLiteral("pdf")});
  EXPECT_EQ(ids(content.audio), QStringList{QStringLiteral("voice")});
  // Links depend on the text alone: the photo gives one besides its picture, and "bytes_gone"
  // still gives its own. A link written twice in one message is listed twice, and a limit of 0
  // keeps the oldest message in.
  EXPECT_EQ(linkTexts(content), (QStringList{QStringLiteral("https://fotos.example/1@photo_link"),
                                             QStringLiteral("www.ficou.example@bytes_gone"),
                                             QStringLiteral("http://x.example@never_expires"),
                                             QStringLiteral("http://x.example@never_expires")}));
  EXPECT_FALSE(content.isEmpty());
  EXPECT_TRUE(SharedContent::of({}, kNow).isEmpty());
}

TEST(SharedContentTest, LinksAndTheirAddresses) {
  struct Case {
    QString text;
    QStringList links;
    QString uri;   // of the first link; empty for none
    QString host;  // of the first link
  };
  // Like the line separator U+2028 and the mark U+FEFF below, it ends a link as an ordinary space
  // does.
  const QString nbsp = QString(QChar(0x00A0));
  const Case cases[] = {
      {QStringLiteral("(veja https://site.example/a)."), {QStringLiteral("https://site.example/a")},
       QStringLiteral("https://site.example/a"), QStringLiteral("site.example")},
      {QStringLiteral("www.a"), {QStringLiteral("www.a")}, QStringLiteral("https://www.a"), QStringLiteral("a")},
      {QStringLiteral("www. b"), {}, {}, {}},
      {QStringLiteral("WWW.Exemplo.com.br/x"), {QStringLiteral("WWW.Exemplo.com.br/x")},
       QStringLiteral("https://www.exemplo.com.br/x"), QStringLiteral("exemplo.com.br")},
      {QStringLiteral("HTTPS://Site.example"), {QStringLiteral("HTTPS://Site.example")},
       QStringLiteral("https://site.example"), QStringLiteral("site.example")},
      {QStringLiteral("https://a.example") + nbsp + QStringLiteral("fim"), {QStringLiteral("https://a.example")},
       QStringLiteral("https://a.example"), QStringLiteral("a.example")},
      {QStringLiteral("x https://a.example") + QChar(0x2028) + QStringLiteral("y www.b.example") + QChar(0xFEFF),
       {QStringLiteral("https://a.example"), QStringLiteral("www.b.example")}, QStringLiteral("https://a.example"),
       QStringLiteral("a.example")},
      {QStringLiteral("<https://a.example/?q=1>\"https://b.example!?\""),
       {QStringLiteral("https://a.example/?q=1"), QStringLiteral("https://b.example")},
       QStringLiteral("https://a.example/?q=1"), QStringLiteral("a.example")},
      {QStringLiteral("http://...)"), {QStringLiteral("http://")}, {}, QStringLiteral("http://")},
      {QStringLiteral("https://bad%zz.example"), {QStringLiteral("https://bad%zz.example")}, {},
       QStringLiteral("https://bad%zz.example")},
      // Addresses people write with letters outside ASCII are links too.
      {QStringLiteral("https://a.example/ç"), {QStringLiteral("https://a.example/ç")},
       QStringLiteral("https://a.example/ç"), QStringLiteral("a.example")},
      {QStringLiteral("veja https://pt.wikipedia.org/wiki/São_Paulo."),
       {QStringLiteral("https://pt.wikipedia.org/wiki/São_Paulo")},
       QStringLiteral("https://pt.wikipedia.org/wiki/São_Paulo"), QStringLiteral("pt.wikipedia.org")},
      {QStringLiteral("https://bücher.example/?q=ação#título"), {QStringLiteral("https://bücher.example/?q=ação#título")},
       QStringLiteral("https://xn--bcher-kva.example/?q=ação#título"), QStringLiteral("xn--bcher-kva.example")},
      {QStringLiteral("sem link"), {}, {}, {}},
  };
  for (const Case& c : cases) {
    const QStringList links = SharedContent::linksIn(c.text);
    EXPECT_EQ(links, c.links) << c.text.toStdString();
    // Without a link there is no SharedLink to build, so uri and host of such a row are not
    // compared.
    if (links.isEmpty()) continue;
    // Only the first link is followed up; the links after it are checked as text above.
    const SharedLink link{links.first(), at(QStringLiteral("m"), 0s, c.text)};
    const std::optional<QUrl> uri = link.uri();
    // An absent address becomes an empty text, to match the empty uri in the table.
    EXPECT_EQ(uri ? uri->toString() : QString(), c.uri) << c.text.toStdString();
    // Where there is no valid address the host falls back to the link text itself, so there is
    // still something to show.
    EXPECT_EQ(link.host(), c.host) << c.text.toStdString();
  }
}

}  // namespace
}  // namespace brindamel
