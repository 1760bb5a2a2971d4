// The chat's attachment routes on a fake account: the 50 MB limit, inline versus uploaded at
// 614,400 bytes with the progress dialog, files by kind, the typed caption around the compose
// page, upload failures, an upload that ends after the chat was left, and the camera's fallback.
#include "attach_fakes.h"

#include <QCoro/QCoroTask>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace brindamel::testing {
namespace {

// Just the start of a picture, too short to decode. That is enough here, because the compose page
// is a fake and returns bytes of its own.
const QByteArray kPngHead = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452");
const QByteArray kPdfHead = QByteArrayLiteral("%PDF-1.7\n%\xe2\xe3\xcf\xd3\n");

TEST(ChatAttachments, FileSizeLimitIsFiftyMegabytesInclusive) {
  // The limit is 50 × 1024 × 1024 = 52,428,800 bytes and is itself allowed, so the second row is
  // the smallest size refused.
  const struct {
    const char* name;
    qint64 size;
    bool sent;
  } cases[] = {{"exactly 52,428,800 bytes", 52428800, true}, {"one byte more", 52428801, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own fixture, so the uploads, messages and notices checked below come from
    // that row alone.
    AttachFixture f;
    f.dialogs.answer = f.file(QStringLiteral("dados.bin"), c.size);
    QCoro::waitFor(f.attachments->runFile());
    if (c.sent) {
      // Far above the inline limit: it goes up as a blob and the message carries the reference.
      ASSERT_EQ(f.account->uploadedSizes, std::vector<qint64>{c.size});
      ASSERT_EQ(f.source.sent.size(), 1u);
      const ChatOutgoing& message = f.source.sent[0].message;
      EXPECT_EQ(message.attachmentType, QStringLiteral("document"));
      EXPECT_EQ(message.attachmentName, QStringLiteral("dados.bin"));
      ASSERT_TRUE(message.blob.has_value());
      EXPECT_EQ(message.blob->p, c.size);
      EXPECT_TRUE(f.notices.empty());
    } else {
      // No upload on record means the size is checked before anything goes to the relay, not
      // after.
      EXPECT_TRUE(f.account->uploadedSizes.empty());
      EXPECT_TRUE(f.source.sent.empty());
      ASSERT_EQ(f.notices.size(), 1u);
      // Size and limit read the same because one decimal hides the extra byte: 52,428,801 /
      // 1,048,576 still rounds to 50.0.
      EXPECT_EQ(f.notices[0].text,
                QStringLiteral("Arquivo grande demais (50.0 MB). O limite por envio é de 50.0 MB."));
      EXPECT_EQ(f.notices[0].durationMs, 4000);
    }
    // Comparing the whole list also checks the count: the picker opens once, and a refusal does
    // not open it again.
    EXPECT_EQ(f.dialogs.titles, QStringList{QStringLiteral("Escolha o arquivo")});
  }
}

TEST(ChatAttachments, ComposedImageTravelsInlineUpTo614400BytesElseThroughTheUploadDialog) {
  // 614,400 is 600 × 1024. The limit is inclusive, so a single extra byte moves the picture to the
  // upload path.
  const struct {
    const char* name;
    qint64 size;
    bool uploaded;
  } cases[] = {{"614,400 bytes inline", 614400, false}, {"614,401 bytes uploaded", 614401, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachFixture f;
    // The picked file has only 2,048 bytes while the composed picture has c.size. The choice
    // between inline and upload therefore has to follow what the compose page returns, not the
    // file on disk.
    f.dialogs.answer = f.file(QStringLiteral("praia.png"), 2048, kPngHead);
    f.screens.composed = ChatComposedMedia{bytesOfSize(c.size), QStringLiteral("pôr do sol"), true, std::nullopt};
    // Set before the route starts, so that the upload stops halfway and the dialog's state can be
    // read.
    f.account->holdUploads = true;
    // A QCoro task starts running when it is called and returns at its first real suspension, so
    // the checks below need no event loop. In the larger case it is now waiting on the held
    // upload.
    QCoro::Task<void> route = f.attachments->runGallery();

    ASSERT_EQ(f.screens.calls.size(), 1u);
    EXPECT_EQ(f.screens.calls[0].page, QStringLiteral("image"));
    EXPECT_EQ(f.dialogs.titles.size(), 1);
    if (c.uploaded) {
      // The dialog shows while the upload runs, and follows its progress.
      EXPECT_TRUE(f.attachments->uploading());
      // The name is the one given to the composed photo, not praia.png, and 614,401 / 1024 is
      // shown as a whole 600 KB.
      EXPECT_EQ(f.attachments->uploadDetail(), QStringLiteral("foto_1700000000000.jpg · 600 KB"));
      EXPECT_EQ(f.attachments->uploadStatus(), QStringLiteral("50%"));
      EXPECT_TRUE(f.source.sent.empty());
      // Without this release the wait below would not end, because the route is suspended on the
      // upload.
      f.account->releaseUploads();
    }
    QCoro::waitFor(std::move(route));
    EXPECT_FALSE(f.attachments->uploading());
    ASSERT_EQ(f.source.sent.size(), 1u);
    const ChatOutgoing& message = f.source.sent[0].message;
    EXPECT_EQ(message.text, QStringLiteral("pôr do sol"));
    EXPECT_EQ(message.attachmentType, QStringLiteral("image"));
    EXPECT_EQ(message.attachmentName, QStringLiteral("foto_1700000000000.jpg"));
    EXPECT_TRUE(message.isViewOnce);
    // The local copy keeps its bytes either way.
    ASSERT_TRUE(message.mediaBytes.has_value());
    EXPECT_EQ(message.mediaBytes->size(), c.size);
    // The reference is present in the uploaded row only, while the bytes checked above are there
    // in both.
    EXPECT_EQ(message.blob.has_value(), c.uploaded);
    EXPECT_EQ(f.account->uploadedSizes.size(), c.uploaded ? 1u : 0u);
  }
}

TEST(ChatAttachments, ChosenFileGoesByItsKind) {
  const QByteArray pdf = kPdfHead + QByteArray(4000, 'p');
  // The .mov row holds nothing but repeated letters, so there is no video header to recognise and
  // the file name has to decide its kind.
  const struct {
    const char* name;
    QString file;
    QByteArray bytes;
    QString type;
    bool previewed;
  } cases[] = {{"a .mov goes through the video preview", "viagem.mov", QByteArray(3000, 'v'), "video", true},
               {"a PDF is a document, unchanged", "relatorio.pdf", pdf, "document", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachFixture f;
    f.dialogs.answer = f.file(c.file, c.bytes.size(), c.bytes);
    // Set for the PDF too, although no preview should ask for it: if the document took that path
    // by mistake, it would come out with a duration of 12 and fail the last check.
    f.screens.composed = ChatComposedMedia{c.bytes, QString(), false, 12};
    QCoro::waitFor(f.attachments->runFile());
    ASSERT_EQ(f.screens.calls.size(), c.previewed ? 1u : 0u);
    if (c.previewed) {
      EXPECT_EQ(f.screens.calls[0].page, QStringLiteral("video"));
      EXPECT_EQ(f.screens.calls[0].name, c.file);
    }
    ASSERT_EQ(f.source.sent.size(), 1u);
    const ChatOutgoing& message = f.source.sent[0].message;
    EXPECT_EQ(message.attachmentType, c.type);
    // A chosen file keeps its own name, unlike a composed gallery photo, which gets a new foto_
    // name.
    EXPECT_EQ(message.attachmentName, c.file);
    EXPECT_EQ(message.mediaBytes, c.bytes);
    EXPECT_EQ(message.mediaDurationSeconds, c.previewed ? std::optional<qint64>(12) : std::nullopt);
  }
}

TEST(ChatAttachments, TypedCaptionLeavesTheFieldOnlyWhenComposeReturnsMedia) {
  const struct {
    const char* name;
    bool composed;
  } cases[] = {{"compose cancelled: caption stays", false}, {"compose sent: caption taken", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachFixture f;
    // The outer spaces are deliberate: the compose page must receive the trimmed text, while a
    // cancel must leave the field exactly as typed.
    f.attachments->setInputText(QStringLiteral("  olha isso "));
    // The spy has to be connected before the route runs, or it would miss the signal.
    QSignalSpy cleared(f.attachments.get(), &ChatAttachments::clearInputRequested);
    f.dialogs.answer = f.file(QStringLiteral("foto.png"), 1024, kPngHead);
    // With composed left unset, the fake page returns no media, which stands for the user
    // cancelling.
    if (c.composed) {
      f.screens.composed = ChatComposedMedia{bytesOfSize(5000), QStringLiteral("olha isso"), false, std::nullopt};
    }
    QCoro::waitFor(f.attachments->runGallery());
    ASSERT_EQ(f.screens.calls.size(), 1u);
    EXPECT_EQ(f.screens.calls[0].caption, QStringLiteral("olha isso"));
    if (c.composed) {
      EXPECT_EQ(cleared.count(), 1);
      EXPECT_TRUE(f.attachments->inputText().isEmpty());
      ASSERT_EQ(f.source.sent.size(), 1u);
      EXPECT_EQ(f.source.sent[0].message.text, QStringLiteral("olha isso"));
    } else {
      EXPECT_EQ(cleared.count(), 0);
      EXPECT_EQ(f.attachments->inputText(), QStringLiteral("  olha isso "));
      EXPECT_TRUE(f.source.sent.empty());
    }
  }
}

TEST(ChatAttachments, FailedUploadSendsNothingAndSaysWhy) {
  AttachFixture f;
  // The reason has no full stop of its own: the notice adds one and then the hint about the 600 KB
  // that still go inline.
  f.account->refuseWith = QStringLiteral("O relay não está aceitando arquivos grandes agora");
  // 700,000 bytes are above the 614,400 inline limit, so this attachment depends on the upload and
  // has no other way out.
  QCoro::waitFor(f.attachments->sendAttachment(QStringLiteral("longo.bin"), QStringLiteral("document"),
                                               bytesOfSize(700000), {}));
  // Both ways out are checked, the open chat's source and the account itself, so a failed upload
  // cannot slip through the other one.
  EXPECT_TRUE(f.source.sent.empty());
  EXPECT_TRUE(f.account->sent.empty());
  EXPECT_FALSE(f.attachments->uploading());
  ASSERT_EQ(f.notices.size(), 1u);
  EXPECT_EQ(f.notices[0].text, QStringLiteral("O relay não está aceitando arquivos grandes agora. "
                                              "Por enquanto, só anexos de até 600 KB."));
  EXPECT_EQ(f.notices[0].durationMs, 6000);
  EXPECT_TRUE(f.notices[0].failure);
}

TEST(ChatAttachments, UploadEndingAfterTheChatClosedStillSendsThroughItsAccount) {
  const struct {
    const char* name;
    bool accountLive;
  } cases[] = {{"account still running", true}, {"account shut down meanwhile", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachFixture f;
    f.account->holdUploads = true;
    QCoro::Task<void> sending = f.attachments->sendAttachment(
        QStringLiteral("video.mp4"), QStringLiteral("video"), bytesOfSize(900000),
        {.customCaption = QStringLiteral("ontem"), .isViewOnce = false, .mediaDurationSeconds = 7});
    // Another chat takes the screen while the file goes up.
    f.chat->closed();
    // Set before the release, so that the resumed route finds the account already in this state
    // when it decides whether to send.
    f.account->live = c.accountLive;
    f.account->releaseUploads();
    QCoro::waitFor(std::move(sending));

    // Holds in both rows: once the chat is closed its source is no longer used, whether or not the
    // account can still send.
    EXPECT_TRUE(f.source.sent.empty());
    EXPECT_FALSE(f.attachments->uploading());
    if (!c.accountLive) {
      EXPECT_TRUE(f.account->sent.empty());
      continue;
    }
    ASSERT_EQ(f.account->sent.size(), 1u);
    // The message still goes to the peer it was written for, although that chat has left the
    // screen.
    EXPECT_EQ(f.account->sent[0].key, AttachFixture::kPeer);
    const ChatOutgoing& message = f.account->sent[0].message;
    EXPECT_EQ(message.text, QStringLiteral("ontem"));
    EXPECT_EQ(message.attachmentType, QStringLiteral("video"));
    EXPECT_EQ(message.mediaDurationSeconds, 7);
    ASSERT_TRUE(message.blob.has_value());
    EXPECT_EQ(message.blob->p, 900000);
  }
}

TEST(ChatAttachments, MissingCameraFallsBackToTheGalleryWithoutANotice) {
  AttachFixture f;
  f.screens.cameraMissing = true;
  f.dialogs.answer = std::nullopt;  // the user then closes the picker
  QCoro::waitFor(f.attachments->runCamera());
  // One page call and one picker title: closing the picker ends the route and does not lead back
  // to the camera.
  ASSERT_EQ(f.screens.calls.size(), 1u);
  EXPECT_EQ(f.screens.calls[0].page, QStringLiteral("camera"));
  EXPECT_EQ(f.dialogs.titles, QStringList{QStringLiteral("Escolha uma foto ou um vídeo")});
  EXPECT_TRUE(f.notices.empty());
  EXPECT_TRUE(f.source.sent.empty());
}

TEST(ChatAttachments, CameraCaptionReplacesTypedTextBeforeTheSizeCheck) {
  AttachFixture f;
  f.attachments->setInputText(QStringLiteral("oi"));
  // One byte over the limit, with the typed text returned as the caption, so the route has to deal
  // with the caption and with the refusal.
  f.screens.captured = ChatCapturedMedia{QStringLiteral("image"), QStringLiteral("foto.jpg"),
                                         bytesOfSize(52428801), QStringLiteral("oi"), false, std::nullopt};
  QCoro::waitFor(f.attachments->runCamera());
  // The field is emptied although nothing is sent, which shows that the caption is taken over
  // before the size is checked.
  EXPECT_TRUE(f.attachments->inputText().isEmpty());
  EXPECT_TRUE(f.source.sent.empty());
  ASSERT_EQ(f.notices.size(), 1u);
  EXPECT_TRUE(f.notices[0].text.startsWith(QStringLiteral("Arquivo grande demais (")));
  // The refusal is not a camera failure: the gallery does not open.
  EXPECT_TRUE(f.dialogs.titles.isEmpty());
}

TEST(ChatAttachments, LongVoiceNoteGoesUpThroughTheChatsAttachmentSender) {
  AttachFixture f;
  // Called on the chat, not on the attachments object, so it also checks that the chat hands the
  // note on to it. The 90 seconds match the 1:30 in the name, and 700,000 bytes force an upload.
  QCoro::waitFor(f.chat->sendAttachment(QStringLiteral("Mensagem de voz (1:30)"), QStringLiteral("audio"),
                                        bytesOfSize(700000), 90));
  EXPECT_EQ(f.account->uploadedSizes, std::vector<qint64>{700000});
  ASSERT_EQ(f.source.sent.size(), 1u);
  const ChatOutgoing& message = f.source.sent[0].message;
  EXPECT_EQ(message.attachmentType, QStringLiteral("audio"));
  EXPECT_EQ(message.attachmentName, QStringLiteral("Mensagem de voz (1:30)"));
  EXPECT_EQ(message.mediaDurationSeconds, 90);
  EXPECT_TRUE(message.blob.has_value());
}

}  // namespace
}  // namespace brindamel::testing
