/*
 * Checks how a message packs its text with edit, delete and reply details into one stored string
 * and reads it back, what its preview says, when it expires or stops being editable, and how its
 * optional fields behave. Most messages come from textMessage, dated kT0, and time checks pass an
 * instant counted from kT0, so no clock is involved. The optional fields are held to the behaviour
 * of std::optional, with sharing between copies on top. The last test covers the order of messages
 * in a conversation.
 */
#include "models/conversation.h"
#include "models/message.h"

#include <gtest/gtest.h>

#include <limits>

namespace brindamel {
namespace {

using namespace std::chrono_literals;

const TimePoint kT0 = fromMillis(1700000000000);
// The length is passed along with the pointer, so the marker need not end in a zero.
const QString kMarker = QStringView(kStoredContentMarker, kStoredContentMarkerLength).toString();

// An own, sent message created at kT0. Tests of editing depend on isMine being true here and turn
// it off themselves where needed.
Message textMessage(QString content, MessageOptions options = {}) {
  return Message(QStringLiteral("msg_1"), QStringLiteral("me"), QStringLiteral("you"), std::move(content),
                 kT0, /*isMine=*/true, MessageStatus::sent, std::move(options));
}

TEST(StoredContent, EditedReplyIsWrappedWithKeysInOrder) {
  const Message message = textMessage(QStringLiteral("novo texto"),
                                      {.isEdited = true,
                                       .replyToId = QStringLiteral("msg_0"),
                                       .replyToSender = QStringLiteral("Ana"),
                                       .replyToText = QStringLiteral("oi")});
  const QString stored = message.encodeStoredContent();
  // Only what is set is written: the message is not deleted, so there is no "d". The comparison
  // also fixes the key order.
  EXPECT_EQ(stored, kMarker + QStringLiteral(R"({"t":"novo texto","e":true,"ri":"msg_0","rs":"Ana","rt":"oi"})"));
  EXPECT_EQ(stored.at(0).unicode(), 1);  // never U+0000: it would cut the text at the C interface

  const StoredContent back = Message::decodeStoredContent(stored);
  EXPECT_EQ(back.text, QStringLiteral("novo texto"));
  EXPECT_TRUE(back.edited);
  EXPECT_FALSE(back.deleted);
  EXPECT_EQ(back.replyToId, QStringLiteral("msg_0"));
  EXPECT_EQ(back.replyToSender, QStringLiteral("Ana"));
  EXPECT_EQ(back.replyToText, QStringLiteral("oi"));
}

// The third text is what a user could send to imitate the stored form. Written unchanged it would
// be read back as "x", so encoding has to wrap a text that begins with the marker.
TEST(StoredContent, PlainTextRoundTripsWhateverItHolds) {
  for (const QString& text : {QStringLiteral("olá"), QString(), kMarker + QStringLiteral("{\"t\":\"x\"}"),
                              kMarker}) {
    SCOPED_TRACE(text.toStdString());
    const Message message = textMessage(text);
    // Plain text without the marker must be stored unchanged. For the others only the way there
    // and back is checked.
    if (!text.startsWith(kMarker)) {
      EXPECT_EQ(message.encodeStoredContent(), text);
    }
    const StoredContent back = Message::decodeStoredContent(message.encodeStoredContent());
    EXPECT_EQ(back.text, text);
    EXPECT_FALSE(back.edited);
    EXPECT_FALSE(back.deleted);
  }
}

TEST(StoredContent, UnreadableMetadataComesBackAsPlainText) {
  // One mistyped member is enough to give up on the whole: the text is then the stored string
  // itself, marker included, so nothing is lost. The last string lacks the U+0001 in front, so it
  // is ordinary text even though its JSON is valid and says "d".
  for (const QString& stored :
       {kMarker + QStringLiteral("não é json"), kMarker + QStringLiteral("[1]"),
        kMarker + QStringLiteral(R"({"t":5})"), kMarker + QStringLiteral(R"({"t":"x","e":"yes"})"),
        QStringLiteral("qzmeta:{\"t\":\"x\",\"d\":true}")}) {
    SCOPED_TRACE(stored.toStdString());
    const StoredContent back = Message::decodeStoredContent(stored);
    EXPECT_EQ(back.text, stored);
    EXPECT_FALSE(back.deleted);
    EXPECT_EQ(back.replyToId, std::nullopt);
  }
  // A missing or null "t" is no error: the text is then empty and the other members still count.
  EXPECT_TRUE(Message::decodeStoredContent(kMarker + QStringLiteral(R"({"d":true})")).deleted);
  EXPECT_EQ(Message::decodeStoredContent(kMarker + QStringLiteral(R"({"t":null,"d":true})")).text, QString());
}

TEST(Message, PreviewText) {
  // The first rows fix the precedence: deletion wins over view once, view once hides the text, and
  // text wins over the attachment kind. After that the kind decides, except that a document named
  // like a video, in capitals too, is shown as one. An unknown kind gives an empty preview.
  const struct {
    const char* name;
    Message message;
    QString preview;
  } cases[] = {
      {"deleted first", textMessage(QStringLiteral("x"), {.isViewOnce = true, .isDeleted = true}),
       QStringLiteral("🚫 Mensagem apagada")},
      {"view once", textMessage(QStringLiteral("x"), {.isViewOnce = true}), QStringLiteral("🔂 Visualização única")},
      {"text", textMessage(QStringLiteral("oi"), {.attachmentType = QStringLiteral("image")}), QStringLiteral("oi")},
      {"image", textMessage({}, {.attachmentType = QStringLiteral("image")}), QStringLiteral("📷 Foto")},
      {"video", textMessage({}, {.attachmentType = QStringLiteral("video")}), QStringLiteral("🎬 Vídeo")},
      {"audio", textMessage({}, {.attachmentType = QStringLiteral("audio")}), QStringLiteral("🎤 Mensagem de voz")},
      {"document named .MOV",
       textMessage({}, {.attachmentType = QStringLiteral("document"), .attachmentName = QStringLiteral("F.MOV")}),
       QStringLiteral("🎬 Vídeo")},
      {"document named", textMessage({}, {.attachmentType = QStringLiteral("document"),
                                          .attachmentName = QStringLiteral("a.pdf")}),
       QStringLiteral("📄 a.pdf")},
      {"document without name", textMessage({}, {.attachmentType = QStringLiteral("document")}),
       QStringLiteral("📄 Arquivo")},
      {"unknown kind", textMessage({}, {.attachmentType = QStringLiteral("sticker")}), QString()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message.previewText(), c.preview);
  }
}

TEST(Message, TimeBoundaries) {
  const Message expiring = textMessage(QStringLiteral("x"), {.expiresInSeconds = 30});
  // Age is counted in whole seconds and must exceed the limit: 30.9 s counts as 30, which is not
  // more than 30, while 31 s is.
  EXPECT_FALSE(expiring.isExpired(kT0 + 30900ms));
  EXPECT_TRUE(expiring.isExpired(kT0 + 31s));
  // A limit of 0 means no limit, not immediate expiry.
  EXPECT_FALSE(textMessage(QStringLiteral("x"), {.expiresInSeconds = 0}).isExpired(kT0 + 1000h));

  const Message mine = textMessage(QStringLiteral("x"));
  // The limit of 900 s is inclusive and, unlike expiry, exact: one microsecond more ends it.
  EXPECT_TRUE(mine.canStillEdit(kT0 + 900s));
  EXPECT_FALSE(mine.canStillEdit(kT0 + 900s + 1us));
  // Asked at the moment of creation, so the refusal comes from the attachment without text and not
  // from the time. The same holds for the message of someone else below.
  EXPECT_FALSE(textMessage({}, {.attachmentType = QStringLiteral("audio")}).canStillEdit(kT0));
  Message theirs = mine;
  theirs.isMine = false;
  EXPECT_FALSE(theirs.canStillEdit(kT0));
}

TEST(Message, MediaFlagFollowsBytesUnlessGiven) {
  EXPECT_TRUE(textMessage({}, {.mediaBytes = QByteArray("abc")}).hasMedia);
  // Empty bytes count as no media, though the option itself is present.
  EXPECT_FALSE(textMessage({}, {.mediaBytes = QByteArray()}).hasMedia);
  EXPECT_TRUE(textMessage({}, {.hasMedia = true}).hasMedia);  // loaded rows keep bytes elsewhere

  const Message opened = textMessage(QStringLiteral("segredo"),
                                     {.attachmentType = QStringLiteral("image"),
                                      .attachmentName = QStringLiteral("a.jpg"),
                                      .mediaBytes = QByteArray("img"),
                                      .isViewOnce = true,
                                      .replyToId = QStringLiteral("msg_0")})
                             .consumedViewOnce();
  // Opening clears the text, bytes, name and reply and sets isOpened. The attachment type stays,
  // so it is still known what kind of message it was.
  EXPECT_EQ(opened.content, QString());
  EXPECT_TRUE(opened.isViewOnce && opened.isOpened);
  EXPECT_FALSE(opened.hasMedia);
  EXPECT_EQ(opened.mediaBytes, std::nullopt);
  EXPECT_EQ(opened.attachmentName, std::nullopt);
  EXPECT_EQ(opened.replyToId, std::nullopt);
  EXPECT_EQ(opened.attachmentType, QStringLiteral("image"));
}

// The optional texts keep "absent" apart from "present but empty", a null text included: a
// reply to a message without text still names it, and the stored form says so.
TEST(Message, OptionalTextsKeepAbsentApartFromEmpty) {
  // A null and an empty QString compare equal, so these rows tell present from absent but not null
  // from empty.
  const struct {
    const char* name;
    std::optional<QString> given;
  } cases[] = {
      {"absent", std::nullopt},
      {"null text", QString()},
      {"empty text", QStringLiteral("")},
      {"text", QStringLiteral("Ana")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply id goes with the two texts: the present rows encode a reply, while the absent row
    // is a plain text without any.
    const Message message = textMessage(QStringLiteral("oi"), {.replyToId = c.given.has_value()
                                                                                  ? std::optional(QStringLiteral("msg_0"))
                                                                                  : std::nullopt,
                                                                .replyToSender = c.given,
                                                                .replyToText = c.given});
    EXPECT_EQ(message.replyToSender.has_value(), c.given.has_value());
    EXPECT_EQ(std::optional<QString>(message.replyToText), c.given);
    EXPECT_EQ(message.replyToSender, c.given);
    EXPECT_EQ(message.replyToSender.value_or(QStringLiteral("?")), c.given.value_or(QStringLiteral("?")));

    const StoredContent back = Message::decodeStoredContent(message.encodeStoredContent());
    EXPECT_EQ(back.replyToSender, c.given);
    EXPECT_EQ(back.replyToText.has_value(), c.given.has_value());

    Message changed = message;
    // Assigning a null text sets the field; only nullopt or reset() clears it.
    changed.replyToSender = QString();
    EXPECT_TRUE(changed.replyToSender.has_value());
    changed.replyToSender = std::nullopt;
    EXPECT_FALSE(changed.replyToSender.has_value());
    // An absent text does not equal an empty one. Code that compares with QString() to find a
    // missing value would get the wrong answer.
    EXPECT_NE(changed.replyToSender, QString());
    changed.replyToSender.emplace();
    EXPECT_EQ(changed.replyToSender, QString());
    changed.replyToSender.reset();
    // Reading an absent value throws instead of returning an empty text. The cast discards the
    // result on purpose.
    EXPECT_THROW((void)changed.replyToSender.value(), std::bad_optional_access);
  }
}

// Copies of a message share their optional values; changing one copy leaves the other as it was.
TEST(Message, CopiesKeepTheirOwnOptionalValues) {
  const Message original = textMessage(QStringLiteral("oi"), {.senderDisplayName = QStringLiteral("Ana"),
                                                              .expiresInSeconds = 60,
                                                              .mediaBytes = QByteArray("abc"),
                                                              .replyToText = QStringLiteral("antes")});
  Message copy = original;
  // Reading a changeable copy does not copy what it shares.
  EXPECT_EQ(&*copy.senderDisplayName, &*original.senderDisplayName);
  // Equal pointers mean one shared buffer. constData() is used because data() on a changeable
  // QByteArray may detach it and so make a copy.
  EXPECT_EQ(copy.mediaBytes->constData(), original.mediaBytes->constData());
  // Each field is changed in a different way, by building on the old value, replacing it, clearing
  // it or creating it. The first reads the shared value before assigning, and none may reach the
  // message copied from.
  copy.senderDisplayName = *copy.senderDisplayName + QStringLiteral(" Maria");
  copy.mediaBytes = *copy.mediaBytes + QByteArray("d");
  copy.replyToText = QStringLiteral("depois");
  copy.expiresInSeconds.reset();
  copy.attachmentName.emplace(QStringLiteral("a.pdf"));

  EXPECT_EQ(original.senderDisplayName, QStringLiteral("Ana"));
  EXPECT_EQ(copy.senderDisplayName, QStringLiteral("Ana Maria"));
  EXPECT_EQ(original.mediaBytes, QByteArray("abc"));
  EXPECT_EQ(copy.mediaBytes, QByteArray("abcd"));
  EXPECT_EQ(original.replyToText, QStringLiteral("antes"));
  EXPECT_EQ(copy.replyToText, QStringLiteral("depois"));
  EXPECT_EQ(original.expiresInSeconds, 60);
  EXPECT_EQ(copy.expiresInSeconds, std::nullopt);
  EXPECT_EQ(original.attachmentName, std::nullopt);
  EXPECT_EQ(copy.attachmentName, QStringLiteral("a.pdf"));
}

// Numbers keep "absent" apart from every present value, zero and the extremes included.
TEST(Message, OptionalNumbersKeepAbsentApartFromAnyValue) {
  constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();
  const struct {
    const char* name;
    std::optional<std::int64_t> given;
    // What the message reports afterwards. It differs from the given value only for the least
    // number, which comes back one higher, as -9223372036854775807.
    std::optional<std::int64_t> kept;
  } cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"zero", 0, 0},
      {"negative", -5, -5},
      {"largest", std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
      {"least", kLeast, kLeast + 1},  // the one value the field cannot hold: still present
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Message message = textMessage(QStringLiteral("oi"), {.expiresInSeconds = c.given,
                                                               .mediaDurationSeconds = c.given});
    EXPECT_EQ(message.expiresInSeconds.has_value(), c.given.has_value());
    EXPECT_EQ(std::optional<std::int64_t>(message.expiresInSeconds), c.kept);
    EXPECT_EQ(message.mediaDurationSeconds, c.kept);
    // The fallback 7 is used for the absent row alone; zero stays 0.
    EXPECT_EQ(message.mediaDurationSeconds.value_or(7), c.kept.value_or(7));
  }
  Message changed = textMessage(QStringLiteral("oi"));
  changed.expiresInSeconds = 30;
  EXPECT_EQ(*changed.expiresInSeconds, 30);
  changed.expiresInSeconds = std::nullopt;
  EXPECT_THROW((void)changed.expiresInSeconds.value(), std::bad_optional_access);
}

TEST(MessageStatus, NamesAndUnknownNames) {
  for (const MessageStatus status :
       {MessageStatus::pending, MessageStatus::sent, MessageStatus::delivered, MessageStatus::read}) {
    EXPECT_EQ(messageStatusFromString(toString(status)), status);
  }
  // An unknown name falls back to delivered without an error.
  EXPECT_EQ(messageStatusFromString("lido"), MessageStatus::delivered);
  // The order of the values carries meaning, so a new status has to be placed with care.
  EXPECT_LT(MessageStatus::sent, MessageStatus::read);
}

TEST(Conversation, InsertsInTimeOrderAfterEqualTimes) {
  Conversation chat{.id = QStringLiteral("saved_messages"), .name = QStringLiteral("Notas"), .peer = QStringLiteral("me")};
  EXPECT_TRUE(chat.isSavedMessages());
  // An empty conversation has no last message to point to, so callers must check for null.
  EXPECT_EQ(chat.lastMessage(), nullptr);
  // The messages differ only in id and time, so the ids alone show where each was put.
  auto at = [](const char* id, std::chrono::microseconds offset) {
    return Message(QString::fromLatin1(id), QStringLiteral("a"), QStringLiteral("b"), {}, kT0 + offset, false,
                   MessageStatus::delivered);
  };
  chat.insertChronological(at("a", 0us));
  chat.insertChronological(at("c", 10us));
  chat.insertChronological(at("d", 10us));  // same time as the last: appended
  chat.insertChronological(at("b", 0us));   // older, equal to the first: goes after it
  chat.insertChronological(at("z", -1us));  // oldest
  QStringList ids;
  for (const Message& m : chat.messages) ids << m.id;
  // Equal times keep the order of insertion: "b" lands after "a" and "d" after "c". Only "z", one
  // microsecond older, goes to the front.
  EXPECT_EQ(ids, (QStringList{"z", "a", "b", "c", "d"}));
  EXPECT_EQ(chat.lastMessage()->id, QStringLiteral("d"));
}

}  // namespace
}  // namespace brindamel
