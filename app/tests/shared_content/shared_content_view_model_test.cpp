// The shared-content view-model over a fake account: the counts and rows it hands the views,
// the media tiles that load once (and not at all for a message request), saving a file and
// opening or copying a link.
#include "shared_fake_account.h"

#include "screens/Media/shared_content_thumbs.h"
#include "screens/Media/shared_content_view_model.h"
#include "utils/voice_codec.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QtEndian>

#include <cmath>

#include <gtest/gtest.h>

namespace brindamel::testing {
namespace {

const QString kPeer = QStringLiteral("ana");

// A view-model fed by an in-memory account, with its clock and notices replaced by hooks in SetUp.
// The notices hook appends each text, so a test takes a notice off the list once checked, and an
// empty list then means that nothing new was said. lastWasFailure keeps only the flag of the
// latest notice.
struct SharedContentModel : ::testing::Test {
  SharedFakeAccount account;
  SharedContentViewModel model;
  QDateTime now = QDateTime(QDate(2025, 3, 5), QTime(14, 0));
  QStringList notices;
  bool lastWasFailure = false;

  void SetUp() override {
    model.setNoticesForTesting([this](const QString& text, bool failure) {
      notices << text;
      lastWasFailure = failure;
    });
    // The subtitles depend on the current time, so the clock stands still at 14:00 on 5 March
    // 2025. A message from the same day shows its hour, the day before shows 04/03, and an earlier
    // year shows 31/12/24.
    model.setNowForTesting([this] { return now; });
    model.setSource(&account);
    model.setConversationKey(kPeer);
  }

  // The time counts backwards from the fixed clock, so a larger minutesAgo is an older message
  // that sorts later. Type and name vary separately, since a document can also count as a video by
  // its file name.
  Message media(const QString& id, int minutesAgo, const QString& type = QStringLiteral("image"),
                const QString& name = QStringLiteral("foto.jpg")) {
    return sharedMessage(id, kPeer, now.addSecs(-60 * minutesAgo),
                         {.attachmentType = type, .attachmentName = name, .hasMedia = true});
  }
  // Does what a tile does when it comes into view: show() is what asks for the media, while
  // thumb() alone loads nothing. The result is null when the id is not among the media of the
  // current conversation.
  MediaThumbLoad* shown(const QString& id) {
    MediaThumbLoad* thumb = model.thumb(id);
    if (thumb) thumb->show();
    return thumb;
  }
};

TEST_F(SharedContentModel, CountsAndRowsNewestFirst) {
  EXPECT_TRUE(model.isEmpty());
  EXPECT_EQ(model.totalCount(), 0);

  // Writing to the contacts map emits nothing. It comes before the first add, whose changed signal
  // then finds the nickname already in place.
  account.contacts.insert(kPeer, Contact{.peerId = kPeer, .x25519PubkeyHex = kPeer,
                                         .nickname = QStringLiteral("Ana Lima")});
  account.add(kPeer, media("p1", 50));
  account.add(kPeer, media("v1", 10, "video", "clip.mp4"));
  account.add(kPeer, sharedMessage("d1", "me", now.addDays(-1),
                                   {.attachmentType = QStringLiteral("document"),
                                    .attachmentName = QStringLiteral("plano.pdf"), .hasMedia = true}));
  account.add(kPeer, sharedMessage("a1", kPeer, now.addSecs(-120),
                                   {.attachmentType = QStringLiteral("audio"), .hasMedia = true,
                                    .mediaDurationSeconds = 75}));
  // One message gives two links. The bracket and full stop after the second address are not part
  // of it, and the sender, who is no contact, appears under the display name carried by the
  // message.
  account.add(kPeer, sharedMessage("t1", "stranger", now.addSecs(-30), {.senderDisplayName = QStringLiteral("Bia")},
                                   QStringLiteral("olha www.exemplo.com.br/a e https://x.org/b).")));
  // This sender has neither a contact nor a display name, so the row falls back to "Contato".
  account.add(kPeer, sharedMessage("t2", "someone", QDateTime(QDate(2024, 12, 31), QTime(22, 0)), {},
                                   QStringLiteral("http://velho.net")));

  EXPECT_FALSE(model.isEmpty());
  // Six messages give seven entries: p1 and v1 are media, d1 and a1 are files, and the texts hold
  // two links and one. The total counts links, not the messages that contain them.
  EXPECT_EQ(model.mediaCount(), 2);
  EXPECT_EQ(model.fileCount(), 2);
  EXPECT_EQ(model.linkCount(), 3);
  EXPECT_EQ(model.totalCount(), 7);
  EXPECT_EQ(model.mediaIds(), (QStringList{"v1", "p1"}));

  // Documents and audio in one list, by time.
  ASSERT_EQ(model.files().size(), 2);
  const QVariantMap voice = model.files()[0].toMap();
  // The voice note is 120 seconds old, so 14:00 becomes 13:58, and its 75 seconds read 1:15.
  // Having no attachment name, it takes the general title.
  EXPECT_EQ(voice["id"], "a1");
  EXPECT_EQ(voice["title"], "Mensagem de voz");
  EXPECT_EQ(voice["subtitle"], "Ana Lima · 13:58 · 1:15");
  const QVariantMap pdf = model.files()[1].toMap();
  EXPECT_EQ(pdf["title"], "plano.pdf");
  EXPECT_EQ(pdf["subtitle"], "Você · 04/03");

  ASSERT_EQ(model.links().size(), 3);
  const QVariantMap first = model.links()[0].toMap();
  EXPECT_EQ(first["host"], "exemplo.com.br");
  EXPECT_EQ(first["text"], "www.exemplo.com.br/a");
  EXPECT_EQ(first["subtitle"], "Bia · 13:59");
  EXPECT_EQ(model.links()[1].toMap()["text"], "https://x.org/b");
  EXPECT_EQ(model.links()[2].toMap()["subtitle"], "Contato · 31/12/24");
}

TEST_F(SharedContentModel, AnotherConversationOrNoneShowsNothing) {
  account.add(kPeer, media("p1", 5));
  // The account has no conversation under this key and answers with nullopt. The model must then
  // be empty and give no tile for p1, although p1 still exists under the other key.
  model.setConversationKey(QStringLiteral("bia"));
  EXPECT_TRUE(model.isEmpty());
  EXPECT_EQ(model.thumb(QStringLiteral("p1")), nullptr);
  model.setConversationKey(kPeer);
  EXPECT_EQ(model.mediaCount(), 1);
  model.setSource(nullptr);
  EXPECT_TRUE(model.isEmpty());
}

TEST_F(SharedContentModel, TileLoadsOnceWhenFirstShownAndKeepsItsResult) {
  account.add(kPeer, media("p1", 5));
  account.add(kPeer, media("p2", 6));
  account.media.insert("p1", pngOf(1200, 900));

  MediaThumbLoad* thumb = model.thumb(QStringLiteral("p1"));
  ASSERT_NE(thumb, nullptr);
  // The same id must give the same object, because the load and its result live in it. A new
  // object for each call would start again from Waiting.
  EXPECT_EQ(thumb, model.thumb(QStringLiteral("p1")));
  EXPECT_TRUE(account.loads.isEmpty()) << "nothing loads before the tile is shown";

  thumb->show();
  ASSERT_TRUE(waitUntil([&] { return thumb->state() == MediaThumbLoad::Loaded; }));
  // Decoded no larger than the tiles need.
  EXPECT_EQ(thumb->picture().size(), QSize(360, 270));

  // Shown again, rebuilt by the account's notices: still the one load.
  thumb->show();
  // Adding p3 emits changed while the test still holds the pointer to p1, so the tile object has
  // to survive the update with its picture.
  account.add(kPeer, media("p3", 1));
  EXPECT_EQ(model.thumb(QStringLiteral("p1")), thumb);
  model.thumb(QStringLiteral("p1"))->show();
  // A condition that never holds keeps the event loop running for the whole timeout of about five
  // seconds. A second load started by mistake would be recorded in that time.
  waitUntil([] { return false; });
  EXPECT_EQ(account.loads, QStringList{"p1"});
  EXPECT_EQ(thumb->state(), MediaThumbLoad::Loaded);
}

TEST_F(SharedContentModel, TileStatesForMissingUndecodableAndVideoMedia) {
  account.add(kPeer, media("gone", 1));
  account.add(kPeer, media("junk", 2));
  // The type says document, but the .MOV ending, in capitals, makes it a video among the media.
  account.add(kPeer, media("mov", 3, "document", "Clip.MOV"));
  account.media.insert("junk", QByteArray("%PDF-1.4 not a picture"));
  account.media.insert("mov", QByteArray(64, '\0'));

  MediaThumbLoad* gone = shown("gone");
  MediaThumbLoad* junk = shown("junk");
  MediaThumbLoad* video = shown("mov");
  ASSERT_TRUE(waitUntil([&] {
    return gone->state() != MediaThumbLoad::Waiting && junk->state() != MediaThumbLoad::Waiting &&
           video->state() != MediaThumbLoad::Waiting;
  }));
  // Missing means that the account had no bytes to give. Bytes that arrive but do not decode as a
  // picture end as Loaded without a picture, so a caller has to check hasPicture() as well as the
  // state.
  EXPECT_EQ(gone->state(), MediaThumbLoad::Missing);
  EXPECT_EQ(junk->state(), MediaThumbLoad::Loaded);
  EXPECT_FALSE(junk->hasPicture());
  EXPECT_TRUE(video->isVideo());
  EXPECT_EQ(video->state(), MediaThumbLoad::Loaded);
  EXPECT_FALSE(video->hasPicture());
}

TEST_F(SharedContentModel, MessageRequestLoadsNoMediaUntilAccepted) {
  account.requests.insert(kPeer);
  account.add(kPeer, media("p1", 5));
  account.add(kPeer, sharedMessage("t1", kPeer, now, {}, QStringLiteral("veja https://x.org")));
  account.media.insert("p1", pngOf(40, 40));

  // Holding a request back affects only the loading of media: the counts still include the photo
  // and the link. The tile remembers that it was shown and stays in Waiting.
  EXPECT_TRUE(model.mediaHeld());
  EXPECT_EQ(model.mediaCount(), 1);
  EXPECT_EQ(model.linkCount(), 1);
  MediaThumbLoad* thumb = shown("p1");
  waitUntil([] { return false; });
  EXPECT_TRUE(account.loads.isEmpty());
  EXPECT_EQ(thumb->state(), MediaThumbLoad::Waiting);

  // Accepted: the tile already on screen loads now.
  account.requests.clear();
  // Clearing the set emits nothing, so the model learns of the acceptance only through this
  // signal. The tile then loads without a second show().
  account.notify();
  EXPECT_FALSE(model.mediaHeld());
  ASSERT_TRUE(waitUntil([&] { return thumb->state() == MediaThumbLoad::Loaded; }));
  EXPECT_EQ(account.loads, QStringList{"p1"});
}

TEST_F(SharedContentModel, SavingAFile) {
  ScriptedSaveDialog dialog;
  model.setFileDialogsForTesting(&dialog);
  // The name carries a path, and the dialog must be offered only its last part, notas.txt.
  account.add(kPeer, sharedMessage("d1", kPeer, now, {.attachmentType = QStringLiteral("document"),
                                                      .attachmentName = QStringLiteral("../notas.txt"),
                                                      .hasMedia = true}));
  account.add(kPeer, sharedMessage("a1", kPeer, now.addSecs(-5),
                                   {.attachmentType = QStringLiteral("audio"), .hasMedia = true}));

  // Not on this device.
  model.saveFile(QStringLiteral("d1"));
  ASSERT_TRUE(waitUntil([&] { return !notices.isEmpty(); }));
  // Taking the notice off the list is what lets the next wait on a non-empty list stop at a new
  // notice and not at this one.
  EXPECT_EQ(notices.takeLast(), "Arquivo indisponível neste aparelho.");
  EXPECT_EQ(dialog.asked, 0);

  account.media.insert("d1", QByteArray("conteúdo"));
  account.media.insert("a1", QByteArray("QZA1"));
  dialog.path = QStringLiteral("/tmp/notas.txt");
  model.saveFile(QStringLiteral("d1"));
  ASSERT_TRUE(waitUntil([&] { return !notices.isEmpty(); }));
  EXPECT_EQ(notices.takeLast(), "Arquivo salvo.");
  EXPECT_EQ(dialog.title, "Salvar");
  EXPECT_EQ(dialog.suggestedName, "notas.txt");
  EXPECT_EQ(dialog.bytes, QByteArray("conteúdo"));

  // Cancelled: nothing said.
  dialog.path.reset();
  // With no path the dialog answers as if the user had cancelled. The count reaches 2 because the
  // unavailable file never got as far as the dialog and d1 was the first to do so. A voice note
  // without a name is offered as audio.wav.
  model.saveFile(QStringLiteral("a1"));
  ASSERT_TRUE(waitUntil([&] { return dialog.asked == 2; }));
  EXPECT_EQ(dialog.suggestedName, "audio.wav");
  waitUntil([] { return false; });
  EXPECT_TRUE(notices.isEmpty());

  // The scripted dialog throws this text before it looks at the path, so the save fails even
  // though the path is still unset.
  dialog.failure = QStringLiteral("disco cheio");
  model.saveFile(QStringLiteral("a1"));
  ASSERT_TRUE(waitUntil([&] { return !notices.isEmpty(); }));
  EXPECT_EQ(notices.takeLast(), "Falha ao salvar: disco cheio");
  EXPECT_TRUE(lastWasFailure);
}

// A voice note leaves as a WAV file that any player opens: the note decoded to 16-bit PCM,
// 16 kHz, mono, under its caption made a name a desktop accepts.
TEST_F(SharedContentModel, SavingAVoiceNoteWritesWav) {
  ScriptedSaveDialog dialog;
  dialog.path = QStringLiteral("/tmp/voz.wav");
  model.setFileDialogsForTesting(&dialog);
  QByteArray pcm;
  // Six seconds and three samples of a 440 Hz tone: 96003 samples, or 192006 bytes. The three
  // extra samples make the length uneven, so a codec that rounded it would fail the size check
  // below. Each sample is written low byte first whatever the machine's own order.
  for (int i = 0; i < 16000 * 6 + 3; ++i) {
    const auto sample = static_cast<qint16>(8000 * std::sin(i * 2 * M_PI * 440 / 16000));
    char le[2];
    qToLittleEndian(sample, le);
    pcm.append(le, 2);
  }
  const QByteArray note = VoiceCodec::encode(pcm);
  account.add(kPeer, sharedMessage("a1", kPeer, now, {.attachmentType = QStringLiteral("audio"),
                                                      .attachmentName = QStringLiteral("Mensagem de voz (0:06)"),
                                                      .hasMedia = true, .mediaDurationSeconds = 6}));
  account.media.insert("a1", note);

  model.saveFile(QStringLiteral("a1"));
  ASSERT_TRUE(waitUntil([&] { return !notices.isEmpty(); }));
  EXPECT_EQ(notices.takeLast(), "Arquivo salvo.");
  // The colon in the caption becomes a hyphen and the ending is added.
  EXPECT_EQ(dialog.suggestedName, "Mensagem de voz (0-06).wav");

  const QByteArray& wav = dialog.bytes;
  // The WAV is compared with the decoded note and not with the tone that went in; against the tone
  // only the length is checked.
  const QByteArray samples = VoiceCodec::toPcm(note);
  ASSERT_EQ(samples.size(), pcm.size());
  // The header takes 44 bytes: 12 for RIFF and WAVE, 24 for the format chunk and 8 for the head of
  // the data chunk. Here the file has 192050 bytes, and its RIFF size field leaves out the first
  // 8, giving 192042.
  ASSERT_EQ(wav.size(), 44 + samples.size());
  auto u32 = [&](int at) { return qFromLittleEndian<quint32>(wav.constData() + at); };
  auto u16 = [&](int at) { return qFromLittleEndian<quint16>(wav.constData() + at); };
  EXPECT_EQ(wav.left(4), "RIFF");
  EXPECT_EQ(u32(4), quint32(wav.size() - 8));
  EXPECT_EQ(wav.mid(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1u);       // PCM
  EXPECT_EQ(u16(22), 1u);       // mono
  EXPECT_EQ(u32(24), 16000u);   // samples a second
  EXPECT_EQ(u32(28), 32000u);   // bytes a second
  EXPECT_EQ(u16(32), 2u);       // bytes a sample
  EXPECT_EQ(u16(34), 16u);      // bits a sample
  EXPECT_EQ(wav.mid(36, 4), "data");
  EXPECT_EQ(u32(40), quint32(samples.size()));
  EXPECT_EQ(wav.mid(44), samples);
}

TEST_F(SharedContentModel, OpeningAndCopyingLinks) {
  QList<QUrl> opened;
  bool openerWorks = true;
  // The opener reads openerWorks by reference, so changing the variable later makes the same hook
  // report failure.
  model.setUrlOpenerForTesting([&](const QUrl& url) {
    opened << url;
    return openerWorks;
  });
  // Three addresses in text order: one without a scheme, one that is no valid URL, and one with
  // its scheme in capitals. All three are counted as links, and the index passed to openLink
  // follows this order.
  account.add(kPeer, sharedMessage("t1", kPeer, now, {}, QStringLiteral("WWW.Exemplo.com e www.[x e HTTPS://a.org")));
  ASSERT_EQ(model.linkCount(), 3);

  model.openLink(0);
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened[0], QUrl(QStringLiteral("https://WWW.Exemplo.com")));
  EXPECT_TRUE(notices.isEmpty());

  // An address that does not parse is never handed to the browser.
  model.openLink(1);
  EXPECT_EQ(opened.size(), 1);
  EXPECT_EQ(notices.takeLast(), "Não deu para abrir o link.");

  openerWorks = false;
  model.openLink(2);
  // This link did reach the opener, which refused it, so the list grows to two. The user reads the
  // same notice as for an address that does not parse.
  EXPECT_EQ(opened.size(), 2);
  EXPECT_EQ(notices.takeLast(), "Não deu para abrir o link.");

  model.copyLink(2);
  // The clipboard gets the text as it was written in the message, capitals included.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "HTTPS://a.org");
  EXPECT_EQ(notices.takeLast(), "Link copiado.");
}

}  // namespace
}  // namespace brindamel::testing
