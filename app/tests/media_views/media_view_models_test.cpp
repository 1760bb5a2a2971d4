// The media views' decisions on a fake account: where the carousel starts, the download card's
// states, view-once opening, saving, hidden media in message requests, and pictures decoded at
// the size they are drawn.
#include "media_views_support.h"

#include "screens/Media/media_actions.h"
#include "screens/Media/media_carousel_model.h"
#include "screens/Media/media_image_store.h"
#include "screens/Media/media_viewer_model.h"
#include "screens/Media/message_media_view_model.h"

#include <QQuickTextureFactory>
#include <QSignalSpy>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace brindamel::testing {
namespace {

// Read once at program start, so the message times and the "now" handed to carouselStartFor come
// from the same instant, and an age such as 43 minutes stays exact however long the tests run.
const QDateTime kNow = QDateTime::currentDateTime();

QDateTime minutesAgo(int minutes) { return kNow.addSecs(-60 * minutes); }

// Notices and save dialogs of one test, put back afterwards.
struct Captured {
  struct Notice {
    QString text;
    bool failure = false;
  };
  std::vector<Notice> notices;
  ScriptedSaveDialog dialog;
  // The sink holds a pointer to this object and the dialog hook one to its member, so a Captured
  // must stay where it was built while the hooks are set. Tests declare it first: it is then
  // destroyed last, after the models that could still report something or ask for a file.
  Captured() {
    setMediaNoticeSinkForTesting([this](const QString& text, bool failure) { notices.push_back({text, failure}); });
    setMediaFileDialogsForTesting(&dialog);
  }
  // Runs before the members are destroyed, so the hooks let go of the notices and the dialog while
  // both still exist.
  ~Captured() {
    setMediaNoticeSinkForTesting({});
    setMediaFileDialogsForTesting(nullptr);
  }
};

// Builds a view on one message and runs the event loop until its media is loaded, for 2 s at most.
// The result of the wait is not checked: a view that is still loading is returned as it is, and
// the caller's expectations report it.
std::unique_ptr<MessageMediaViewModel> viewOf(FakeChatSource& source, const QString& key, const QString& id,
                                              bool hidden = false) {
  auto view = std::make_unique<MessageMediaViewModel>();
  // Set before the source and the ids: once the view knows its message it could start loading, and
  // a hidden one must not load even once.
  view->setHidden(hidden);
  view->setSource(&source);
  view->setConversationKey(key);
  view->setMessageId(id);
  // For a hidden view the condition holds at once, so nothing is waited for; such a test runs the
  // event loop itself.
  waitUntil([&] { return !view->loading() || hidden; }, 2000);
  return view;
}

// Each tapped id is tried against the same ten messages. The start must list the same three items
// every time, and only the index may depend on the tap.
TEST(CarouselStart, OpensAtTheTappedItemOrElseAtTheLast) {
  const QByteArray jpeg = pictureBytes(8, 8);
  // Later lines pick messages by position, so a new one belongs at the end. "expired" was sent 43
  // minutes before kNow and lives 60 seconds, so it is long over.
  std::vector<Message> messages = {
      mediaMessage("photo", "bob", "image", minutesAgo(50), {.mediaBytes = jpeg}),
      textMessage("text", "bob", "oi", minutesAgo(49)),
      mediaMessage("stored-video", "me", "video", minutesAgo(48), {.hasMedia = true}),
      mediaMessage("mov", "bob", "document", minutesAgo(47), {.attachmentName = "Clip.MOV", .mediaBytes = jpeg}),
      mediaMessage("pdf", "bob", "document", minutesAgo(46), {.attachmentName = "notas.pdf", .mediaBytes = jpeg}),
      mediaMessage("once", "bob", "image", minutesAgo(45), {.mediaBytes = jpeg, .isViewOnce = true}),
      mediaMessage("deleted", "bob", "image", minutesAgo(44), {.mediaBytes = jpeg, .isDeleted = true}),
      mediaMessage("expired", "bob", "image", minutesAgo(43), {.expiresInSeconds = 60, .mediaBytes = jpeg}),
      mediaMessage("gone", "bob", "image", minutesAgo(42), {.hasMedia = false}),
      mediaMessage("voice", "bob", "audio", minutesAgo(41), {.mediaBytes = jpeg}),
  };
  // Bytes at hand are not required: "stored-video" counts through hasMedia alone. "mov" is a
  // document that counts as a video by its file name, whatever the case of the extension, while
  // "notas.pdf" has bytes and is still left out.
  const QStringList items = {"photo", "stored-video", "mov"};
  // Index 2 is the last of the three items. It answers for "mov" itself and also for every tap
  // that is not in the list, whether the message was filtered out or, like "missing", does not
  // exist.
  const struct {
    const char* tapped;
    int index;
  } cases[] = {{"photo", 0}, {"stored-video", 1}, {"mov", 2},     {"once", 2}, {"deleted", 2},
               {"expired", 2}, {"gone", 2},       {"voice", 2},   {"missing", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tapped);
    const CarouselStart start = carouselStartFor(messages, c.tapped, fromQDateTime(kNow));
    EXPECT_EQ(start.ids, items);
    EXPECT_EQ(start.index, c.index);
  }
  // Nothing to page through: no carousel at all.
  const std::vector<Message> none = {messages[1], messages[5], messages[8]};
  // The three messages are the text, the view-once photo and the photo without media. With no item
  // left there is no last one to fall back to, so the index is -1 and not 0.
  const CarouselStart empty = carouselStartFor(none, "once", fromQDateTime(kNow));
  EXPECT_TRUE(empty.ids.isEmpty());
  EXPECT_EQ(empty.index, -1);
}

// One carousel is moved through three messages, p2 first, then p1, then p3. Header, caption and
// suggested file name must follow the current item, while the notices and the scripted dialog's
// path carry over from one save to the next.
TEST(MediaCarousel, HeaderCaptionAndSaving) {
  Captured captured;
  FakeChatSource source;
  Contact bob = Contact::withKey("bob");
  bob.profileName = QStringLiteral("Bob");
  source.contacts.insert("bob", bob);
  // A fixed local time, because infoText is compared as a whole string with date and time in it.
  // The other two messages lie a day before and a minute after, which puts p2 in the middle, at
  // index 1.
  const QDateTime at(QDate(2025, 3, 5), QTime(14, 7));
  source.add("bob", mediaMessage("p1", "bob", "image", at.addDays(-1), {.mediaBytes = pictureBytes(8, 8)}));
  // Marked as stored but without bytes: enough for a page in the carousel, not enough for saving.
  Message captioned = mediaMessage("p2", "carol", "image", at, {.senderDisplayName = "Carol", .hasMedia = true});
  captioned.content = QStringLiteral("Praia");
  source.add("bob", captioned);
  source.add("bob", mediaMessage("p3", "me", "video", at.addSecs(60), {.attachmentName = "a.mp4", .mediaBytes = QByteArray("v")}));

  MediaCarouselModel carousel;
  carousel.setSource(&source);
  carousel.setConversationKey("bob");
  ASSERT_TRUE(carousel.openAt("p2"));
  EXPECT_EQ(carousel.count(), 3);
  EXPECT_EQ(carousel.currentIndex(), 1);
  EXPECT_EQ(carousel.senderText(), "~Carol");  // not a contact: the name she chose, marked
  EXPECT_EQ(carousel.infoText(), "05/03/2025 14:07 · 2 de 3");
  EXPECT_EQ(carousel.caption(), "Praia");
  EXPECT_FALSE(carousel.currentIsVideo());

  // "p2" is stored on no device here: saving says so and opens no dialog.
  carousel.saveCurrent();
  // Saving runs asynchronously, so the notice can be checked only after busy has gone back to
  // false.
  ASSERT_TRUE(waitUntil([&] { return !carousel.busy(); }));
  ASSERT_EQ(captured.notices.size(), 1u);
  EXPECT_EQ(captured.notices[0].text, "Mídia ainda não baixada neste aparelho.");
  EXPECT_EQ(captured.dialog.asked, 0);

  carousel.setCurrentIndex(0);
  EXPECT_EQ(carousel.senderText(), "Bob");
  EXPECT_EQ(carousel.caption(), "");
  // From here on the dialog answers with a path, as if the user had chosen one. It stays set, so
  // the save of p3 below succeeds too.
  captured.dialog.path = QStringLiteral("/tmp/x.jpg");
  carousel.saveCurrent();
  ASSERT_TRUE(waitUntil([&] { return !carousel.busy(); }));
  // p1 has no attachment name, so the name comes from its kind.
  EXPECT_EQ(captured.dialog.suggestedName, "foto.jpg");

  carousel.setCurrentIndex(2);
  EXPECT_EQ(carousel.senderText(), "Você");
  EXPECT_TRUE(carousel.currentIsVideo());
  carousel.saveCurrent();
  ASSERT_TRUE(waitUntil([&] { return !carousel.busy(); }));
  EXPECT_EQ(captured.dialog.suggestedName, "a.mp4");
  // The last notice is the one to look at, since the earlier saves have left theirs in the same
  // list.
  EXPECT_EQ(captured.notices.back().text, "Arquivo salvo.");
}

// One view lives through the whole test. Each case changes the fake account and calls notify(),
// and the view must work out its card anew from progress, error and size, without being rebuilt.
TEST(MessageMediaView, DownloadCardFollowsTheDownload) {
  FakeChatSource source;
  const qint64 twoMb = 2 * 1048576;
  source.add("bob", mediaMessage("photo", "bob", "image", minutesAgo(3), {.hasMedia = false}));
  source.pendingBlobs.insert("bob|photo", pendingOf(twoMb));
  auto view = viewOf(source, "bob", "photo");
  const struct {
    const char* name;
    std::optional<double> progress;
    std::optional<QString> error;
    QString line;
    bool lineIsError;
    QString button;
    QString pageText;
  } cases[] = {
      {"waiting", {}, {}, "2.0 MB", false, "Baixar", "Mídia de 2.0 MB disponível para baixar"},
      {"downloading", 0.426, {}, "Baixando 43% · 2.0 MB", false, "", "Baixando 43%…"},
      {"just started", 0.0, {}, "Baixando 0% · 2.0 MB", false, "", "Baixando 0%…"},
      {"failed", {}, QStringLiteral("Não foi possível baixar"), "Não foi possível baixar", true, "Tentar de novo",
       "Mídia de 2.0 MB disponível para baixar"},
      {"retrying", 0.5, QStringLiteral("Não foi possível baixar"), "Baixando 50% · 2.0 MB", false, "", "Baixando 50%…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The view is shared by the cases, so the progress or error of the previous one would
    // otherwise leak into the next.
    source.progress.clear();
    source.blobErrors.clear();
    if (c.progress) source.progress.insert("bob|photo", *c.progress);
    if (c.error) source.blobErrors.insert("bob|photo", *c.error);
    source.notify();
    EXPECT_EQ(view->kind(), "download");
    EXPECT_EQ(view->pageState(), "pending");
    EXPECT_EQ(view->cardTitle(), "Foto");
    EXPECT_EQ(view->cardLine(), c.line);
    EXPECT_EQ(view->cardLineIsError(), c.lineIsError);
    EXPECT_EQ(view->cardButton(), c.button);
    EXPECT_EQ(view->downloading(), c.progress.has_value());
    EXPECT_EQ(view->pageText(), c.pageText);
  }
  // The button asks the account; a running download is not asked for again.
  source.progress.clear();
  // Without progress this request reaches the account. The next one comes with progress at 0.1 and
  // must be dropped, which is why the list below holds the id a single time.
  view->download();
  source.progress.insert("bob|photo", 0.1);
  view->download();
  EXPECT_EQ(source.downloads, QStringList{"bob|photo"});

  // The finished download puts the bytes on the message: the photo replaces the card.
  source.pendingBlobs.clear();
  source.progress.clear();
  // Blob, progress and bytes are all changed before the one notify(), so the view goes straight
  // from the card to the photo and sees no state in between.
  source.conversations["bob"].messages[0].mediaBytes = pictureBytes(30, 20);
  source.notify();
  EXPECT_EQ(view->kind(), "photo");
  EXPECT_TRUE(view->decodes());
  EXPECT_EQ(view->pictureSize(), QSize(30, 20));
  EXPECT_FALSE(view->coverUrl().isEmpty());
}

// The same messages are looked at twice: first with a pending blob, where they show a download
// card, then without one, where they are unavailable. "broken" is the odd one out: its bytes are
// there but are no picture.
TEST(MessageMediaView, TitlesPlaceholdersAndLabelsByKind) {
  FakeChatSource source;
  const QByteArray notAPicture("not a picture at all");
  source.add("bob", mediaMessage("video", "bob", "video", minutesAgo(9), {.hasMedia = false}));
  source.add("bob", mediaMessage("mov", "bob", "document", minutesAgo(8), {.attachmentName = "Clip.MOV", .hasMedia = false}));
  source.add("bob", mediaMessage("pdf", "bob", "document", minutesAgo(7), {.attachmentName = "relatório.pdf", .hasMedia = false}));
  source.add("bob", mediaMessage("nameless", "bob", "document", minutesAgo(6), {.hasMedia = false}));
  source.add("bob", mediaMessage("photo", "bob", "image", minutesAgo(5), {.hasMedia = false}));
  source.add("bob", mediaMessage("broken", "bob", "image", minutesAgo(4), {.mediaBytes = notAPicture}));
  // "photo" gets no blob, as it is used only in the second half.
  for (const char* id : {"video", "mov", "pdf", "nameless"}) source.pendingBlobs.insert(QStringLiteral("bob|") + id, pendingOf(512));
  const struct {
    const char* id;
    QString kind;
    QString title;
  } cards[] = {{"video", "download", "Vídeo"}, {"mov", "download", "Vídeo"}, {"pdf", "download", "relatório.pdf"},
               {"nameless", "download", "Arquivo"}};
  for (const auto& c : cards) {
    SCOPED_TRACE(c.id);
    auto view = viewOf(source, "bob", c.id);
    EXPECT_EQ(view->kind(), c.kind);
    EXPECT_EQ(view->cardTitle(), c.title);
    EXPECT_EQ(view->cardLine(), "512 B");
  }
  // From here the account has nothing left to fetch. No notify() is needed, because each check
  // below builds a new view.
  source.pendingBlobs.clear();
  // An unavailable item keeps its own kind and names it in the bubble, while the full page uses
  // one text for both kinds. "broken" is not missing, so its bubble says the image is invalid and
  // its page text stays empty.
  const struct {
    const char* id;
    QString kind;
    QString placeholder;
    QString pageText;
  } gone[] = {{"video", "video", "Vídeo indisponível neste aparelho", "Mídia indisponível neste aparelho."},
              {"photo", "photo", "Foto indisponível neste aparelho", "Mídia indisponível neste aparelho."},
              {"broken", "photo", "Imagem inválida", ""}};
  for (const auto& c : gone) {
    SCOPED_TRACE(c.id);
    auto view = viewOf(source, "bob", c.id);
    EXPECT_EQ(view->kind(), c.kind);
    EXPECT_EQ(view->placeholderText(), c.placeholder);
    EXPECT_EQ(view->pageText(), c.pageText);
    EXPECT_FALSE(view->decodes());
  }
  auto pdf = viewOf(source, "bob", "pdf");
  EXPECT_EQ(pdf->kind(), "file");
  EXPECT_EQ(pdf->fileLine(), "Arquivo indisponível neste aparelho");
  // The file row's fallback name is lower case, unlike the title "Arquivo" on the download card
  // above.
  auto nameless = viewOf(source, "bob", "nameless");
  EXPECT_EQ(nameless->fileName(), "arquivo");
}

TEST(MessageMediaView, VideoLabelShowsTheDurationOnlyFromOneSecond) {
  FakeChatSource source;
  // 1536 bytes are 1.5 KB, which the label rounds up to "2 KB". The content is no real video, so a
  // duration can come only from the message.
  const QByteArray video(1536, 'v');
  source.add("bob", mediaMessage("short", "bob", "video", minutesAgo(2), {.mediaBytes = video}));
  // 72 seconds become "1:12". The "short" message gives no duration, and its label then starts
  // with the size, without a "0:00" or a separator.
  source.add("bob", mediaMessage("long", "bob", "video", minutesAgo(1), {.mediaBytes = video, .mediaDurationSeconds = 72}));
  const struct {
    const char* id;
    QString label;
  } cases[] = {{"short", "2 KB"}, {"long", "1:12 · 2 KB"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto view = viewOf(source, "bob", c.id);
    EXPECT_EQ(view->kind(), "video");
    // The label is polled because it may still change after loading has ended; on failure the last
    // label seen is printed.
    ASSERT_TRUE(waitUntil([&] { return view->videoLabel() == c.label; }, 2000)) << view->videoLabel().toStdString();
    EXPECT_TRUE(view->thumbUrl().isEmpty());  // no frame is decoded: the gradient box
  }
}

// The message has bytes to load and also a pending blob to download, so the zero counts below show
// that hiding holds back both.
TEST(MessageMediaView, MessageRequestMediaLoadsNothingUntilAccepted) {
  FakeChatSource source;
  source.add("stranger", mediaMessage("photo", "stranger", "image", minutesAgo(1), {.mediaBytes = pictureBytes(8, 8)}));
  source.pendingBlobs.insert("stranger|photo", pendingOf(100));
  auto view = viewOf(source, "stranger", "photo", /*hidden=*/true);
  // viewOf does not wait for a hidden view, so this gives a load started by mistake the time to
  // show up in the count.
  spin(50);
  EXPECT_EQ(source.mediaLoads, 0);
  EXPECT_EQ(view->kind(), "hidden");
  EXPECT_EQ(view->placeholderText(), "Mídia oculta até você aceitar a conversa");
  EXPECT_FALSE(view->hasBytes());
  EXPECT_TRUE(view->coverUrl().isEmpty());
  // Asking directly must have no effect either, whether or not the hidden placeholder offers a
  // button.
  view->download();
  EXPECT_TRUE(source.downloads.isEmpty());

  view->setHidden(false);  // the request was accepted
  ASSERT_TRUE(waitUntil([&] { return !view->loading(); }));
  // Exactly one load: lifting the hiding starts it, with no need to set the source or the ids
  // again.
  EXPECT_EQ(source.mediaLoads, 1);
  // The pending blob is still there, but bytes at hand take precedence over the download card.
  EXPECT_EQ(view->kind(), "photo");
}

// The action follows from the attachment type, the file name and the presence of bytes. The bytes
// here are plain text and still count as photo, video or voice, so nothing is decoded for the
// choice. What has no viewer or player of its own, such as a PDF or a photo without media, ends up
// as text.
TEST(ViewOnce, ActionFollowsWhatTheMessageHeld) {
  const QByteArray bytes("media");
  const QDateTime at = minutesAgo(1);
  const struct {
    const char* name;
    std::optional<Message> opened;
    ViewOnceAction action;
  } cases[] = {
      {"nothing found", std::nullopt, ViewOnceAction::nothing},
      {"photo", mediaMessage("a", "bob", "image", at, {.mediaBytes = bytes}), ViewOnceAction::photo},
      {"video", mediaMessage("b", "bob", "video", at, {.mediaBytes = bytes}), ViewOnceAction::video},
      {"video document", mediaMessage("c", "bob", "document", at, {.attachmentName = "x.webm", .mediaBytes = bytes}),
       ViewOnceAction::video},
      {"voice note", mediaMessage("d", "bob", "audio", at, {.mediaBytes = bytes}), ViewOnceAction::voice},
      {"photo without media", mediaMessage("e", "bob", "image", at, {.hasMedia = false}), ViewOnceAction::text},
      {"other document", mediaMessage("f", "bob", "document", at, {.attachmentName = "x.pdf", .mediaBytes = bytes}),
       ViewOnceAction::text},
      {"text", textMessage("g", "bob", "segredo", at), ViewOnceAction::text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(viewOnceActionFor(c.opened), c.action);
  }
}

// Opens a text, a photo and a voice note in turn, each of which must come out through its own
// channel: a signal with the text, a signal for the viewer, or the voice player with a notice.
TEST(ViewOnce, AReceivedMessageOpensOnceAndOnlyThere) {
  Captured captured;
  FakeChatSource source;
  const QByteArray photo = pictureBytes(8, 8);
  source.add("bob", textMessage("text", "bob", "segredo", minutesAgo(5), false, MessageStatus::delivered,
                                {.isViewOnce = true}));
  source.add("bob", mediaMessage("photo", "bob", "image", minutesAgo(4), {.attachmentName = "a.jpg", .mediaBytes = photo, .isViewOnce = true}));
  source.add("bob", mediaMessage("voice", "bob", "audio", minutesAgo(3), {.mediaBytes = QByteArray("pcm"), .isViewOnce = true}));
  source.add("bob", mediaMessage("mine", "me", "image", minutesAgo(2), {.mediaBytes = photo, .isViewOnce = true}));
  ViewOnceOpener opener;
  opener.setSource(&source);
  opener.setConversationKey("bob");
  QByteArray played;
  // Takes the place of the real player, so the test needs no audio device and can compare the
  // bytes.
  opener.setVoicePlayerForTesting([&](QByteArray bytes) { played = bytes; });
  // Both spies must be connected before the first open(), as they record only what is emitted from
  // then on.
  QSignalSpy texts(&opener, &ViewOnceOpener::textRequested);
  QSignalSpy viewers(&opener, &ViewOnceOpener::viewerRequested);

  EXPECT_FALSE(opener.canOpen("mine"));  // one's own is never consumed here
  opener.open("mine");
  opener.open("text");
  ASSERT_TRUE(waitUntil([&] { return texts.size() == 1; }));
  EXPECT_EQ(texts[0][0].toString(), "segredo");
  EXPECT_FALSE(opener.canOpen("text"));
  opener.open("text");
  // A second opening would arrive asynchronously, so the loop runs for a while before the count is
  // checked again.
  spin(50);
  EXPECT_EQ(texts.size(), 1);

  opener.open("photo");
  ASSERT_TRUE(waitUntil([&] { return viewers.size() == 1; }));
  // The viewer gets the bytes within the signal itself, so it does not have to read the message
  // again once it has been used up.
  EXPECT_EQ(viewers[0][0].toByteArray(), photo);
  EXPECT_EQ(viewers[0][1].toString(), "a.jpg");
  EXPECT_FALSE(viewers[0][2].toBool());

  opener.open("voice");
  ASSERT_TRUE(waitUntil([&] { return !played.isEmpty(); }));
  EXPECT_EQ(played, "pcm");
  // The voice note is the only one with a notice; the text and the photo show something of their
  // own.
  ASSERT_EQ(captured.notices.size(), 1u);
  EXPECT_EQ(captured.notices[0].text, "Tocando a mensagem de voz (visualização única)");
  // In the order of opening and without repeats: neither "mine" nor the second try at "text"
  // reached the account.
  EXPECT_EQ(source.viewOnceOpened, (QStringList{"bob|text", "bob|photo", "bob|voice"}));

  // In a message request nothing is opened.
  source.add("bob", mediaMessage("later", "bob", "image", minutesAgo(1), {.mediaBytes = photo, .isViewOnce = true}));
  // "later" is received and unopened, so this switch is the only thing that keeps it closed.
  opener.setHidesMedia(true);
  EXPECT_FALSE(opener.canOpen("later"));
}

// The suggested name is the given one reduced to its last path part and freed of the direction
// override character U+202E, which would make a file manager show the rest of the name reversed.
// If nothing usable is left, as with "" or "..", the fallback takes its place.
TEST(SaveMedia, SuggestsACleanNameAndReportsTheOutcome) {
  const struct {
    const char* name;
    QString given;
    QString fallback;
    // Empty means the user cancelled. That is not a failure, so the outcome has a kind of its own
    // and no notice.
    std::optional<QString> path;
    // When set, the dialog throws with this text, and saveMediaToFile must turn it into an outcome
    // instead of letting it through.
    std::optional<QString> failure;
    QString suggested;
    MediaSaveOutcome::Kind kind;
    QString notice;
  } cases[] = {
      {"saved", "ferias.jpg", "foto.jpg", "/tmp/a", {}, "ferias.jpg", MediaSaveOutcome::Kind::saved, "Arquivo salvo."},
      {"path in the name", "../../.config/autostart/x.desktop", "arquivo", "/tmp/a", {}, "x.desktop",
       MediaSaveOutcome::Kind::saved, "Arquivo salvo."},
      {"direction override", QStringLiteral("fdp.\u202Eexe"), "arquivo", "/tmp/a", {}, "fdp.exe",
       MediaSaveOutcome::Kind::saved, "Arquivo salvo."},
      {"no name", "", "foto.jpg", "/tmp/a", {}, "foto.jpg", MediaSaveOutcome::Kind::saved, "Arquivo salvo."},
      {"only dots", "..", "video.mp4", "/tmp/a", {}, "video.mp4", MediaSaveOutcome::Kind::saved, "Arquivo salvo."},
      {"cancelled", "a.pdf", "arquivo", {}, {}, "a.pdf", MediaSaveOutcome::Kind::cancelled, ""},
      {"write fails", "a.pdf", "arquivo", "/tmp/a", QStringLiteral("disco cheio"), "a.pdf",
       MediaSaveOutcome::Kind::failed, "Falha ao salvar: disco cheio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSaveDialog dialog;
    dialog.path = c.path;
    dialog.failure = c.failure;
    // Runs an event loop until the coroutine is done, so the outcome can be checked in a plain
    // test.
    const MediaSaveOutcome outcome = QCoro::waitFor(saveMediaToFile(dialog, QByteArray("x"), c.given, c.fallback));
    EXPECT_EQ(dialog.title, "Salvar");
    EXPECT_EQ(dialog.suggestedName, c.suggested);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.notice, c.notice);
  }
}

TEST(MediaViewer, SavesOnlyWhenAllowedUnderTheDefaultName) {
  Captured captured;
  captured.dialog.path = QStringLiteral("/tmp/b");
  MediaViewerModel viewer;
  viewer.setBytes(pictureBytes(40, 10));
  EXPECT_TRUE(viewer.decodes());
  EXPECT_EQ(viewer.pictureSize(), QSize(40, 10));
  viewer.setAllowSave(false);
  viewer.save();
  // The refused save reports nothing to wait for, so the loop runs briefly to let a wrongly
  // started one reach the dialog.
  spin(20);
  EXPECT_EQ(captured.dialog.asked, 0);
  viewer.setAllowSave(true);
  viewer.save();
  // Both parts are needed: asked rises before the save has finished, and busy alone does not prove
  // that the dialog was reached.
  ASSERT_TRUE(waitUntil([&] { return captured.dialog.asked == 1 && !viewer.busy(); }));
  EXPECT_EQ(captured.dialog.suggestedName, "foto.jpg");
  // Changes the default name only by the flag; the bytes are still the same picture.
  viewer.setIsVideo(true);
  viewer.save();
  ASSERT_TRUE(waitUntil([&] { return captured.dialog.asked == 2 && !viewer.busy(); }));
  EXPECT_EQ(captured.dialog.suggestedName, "video.mp4");
  EXPECT_TRUE(captured.notices.size() == 2 && captured.notices[1].text == "Arquivo salvo.");
}

// The expected value is the longer side of the decoded picture. A 2000 x 1000 picture covering 100
// x 100 must keep its short side at 100, so it is decoded as 200 x 100 and the side is 200. Fitted
// inside, it becomes 100 x 50, side 100.
TEST(MediaImageStore, DecodeSideCoversOrFitsTheDrawnBox) {
  const QSize wide(2000, 1000);
  const struct {
    const char* name;
    QSize stored;
    // The picture is drawn with its sides swapped. 2000 x 1000 turned is 1000 x 2000, and covering
    // 50 x 200 takes the scale 0.1, hence 200; without the swap the scale would be 0.2 and the
    // side 400.
    bool turned;
    // A side of 0 is not asked for and sets no limit: {0, 250} scales by 250 / 1000, which gives
    // 500 x 250. With no size at all the fallback limit applies, and with an unknown stored size
    // the longer side of the box.
    QSize requested;
    MediaImageFit fit;
    int side;
  } cases[] = {
      {"cover a square tile", wide, false, {100, 100}, MediaImageFit::cover, 200},
      {"fit into a square", wide, false, {100, 100}, MediaImageFit::contain, 100},
      {"turned picture", wide, true, {100, 100}, MediaImageFit::cover, 200},
      {"turned, tall box", wide, true, {50, 200}, MediaImageFit::cover, 200},
      {"one side asked", wide, false, {0, 250}, MediaImageFit::contain, 500},
      {"never above full size", wide, false, {4000, 4000}, MediaImageFit::cover, 2000},
      {"no size asked", QSize(5000, 3000), false, {}, MediaImageFit::cover, MediaImageStore::kFallbackMaxSide},
      {"unknown stored size", QSize(), false, {120, 80}, MediaImageFit::cover, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MediaImageStore::decodeSideFor(c.stored, c.turned, c.requested, c.fit), c.side);
  }
}

TEST(MediaImageProvider, DecodesAtTheDrawnSizeAndForgetsReleasedPictures) {
  // The store is shared by the whole process, so the test compares with the count it found and
  // does not expect zero.
  const int before = MediaImageStore::instance().sizeForTesting();
  MediaImageProvider provider;
  // Fetches a picture as the engine would and waits for it. The caller owns both the response and
  // the texture factory, hence the two unique_ptrs; a missing factory becomes a null image.
  auto load = [&](const QString& id, QSize size) {
    std::unique_ptr<QQuickImageResponse> response(provider.requestImageResponse(id, size));
    // The decoding runs on the global pool and may end before anything could listen to it.
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(5000));
    std::unique_ptr<QQuickTextureFactory> factory(response->textureFactory());
    return factory ? factory->image() : QImage();
  };
  {
    // The bytes stay in the store for as long as the handle lives. The inner block ends that life
    // before the count is checked again.
    MediaImageHandle handle(pictureBytes(2000, 1000));
    EXPECT_EQ(MediaImageStore::instance().sizeForTesting(), before + 1);
    EXPECT_EQ(load(handle.id() + "/cover", QSize(100, 100)).size(), QSize(200, 100));
    EXPECT_EQ(load(handle.id() + "/contain", QSize(100, 100)).size(), QSize(100, 50));
    // Bytes that are no picture may be stored too; the failure shows only on decoding, as a null
    // image.
    MediaImageHandle broken(QByteArray("no picture"));
    EXPECT_TRUE(load(broken.id() + "/cover", QSize(100, 100)).isNull());
  }
  EXPECT_EQ(MediaImageStore::instance().sizeForTesting(), before);
  // An id the store does not know must also end in a finished response without a picture, since a
  // view may still ask for one that has been released.
  EXPECT_TRUE(load(QStringLiteral("999999/cover"), QSize(10, 10)).isNull());
}

}  // namespace
}  // namespace brindamel::testing
