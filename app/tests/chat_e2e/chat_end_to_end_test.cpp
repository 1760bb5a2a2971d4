// The chat screen of an account that runs in this process, against a real relay and a
// brindamel-peer program as the other side. Text typed into the screen reaches the peer, the
// peer's reply shows and is marked read on both sides, a voice note recorded from a virtual
// microphone arrives with its length, and a photo too large to go inline is uploaded behind the
// progress dialog and fetched whole by the peer.
#include "../peer/peer_harness.h"
#include "../storage/fake_stores.h"
#include "await_task.h"
#include "chat_media_fakes.h"

#include "app_shell.h"
#include "database/app_database.h"
#include "platform/file_dialogs.h"
#include "screens/Chat/chat_attachments.h"
#include "screens/Chat/chat_message_list_model.h"
#include "screens/Chat/chat_view_model.h"
#include "screens/Media/media_image_store.h"
#include "services/accounts/account_manager.h"
#include "services/accounts/profile_scope.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_contact_card.h"
#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/call_audio_service.h"
#include "services/key_vault/key_vault_service.h"
#include "services/key_vault/local_file_store.h"
#include "services/notification_service.h"
#include "utils/storage_dir.h"
#include "../support/pool_threads.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QBuffer>
#include <QImage>
#include <QRandomGenerator>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>

namespace brindamel::testing {
namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
  QDeadlineTimer deadline(timeout);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qWait(10);
  }
  return true;
}

QString plain(QString text) { return text.remove(QChar(0x2068)).remove(QChar(0x2069)); }

std::string utf8(const QString& text) { return text.toStdString(); }

// A 440 Hz tone as PCM16 at 16 kHz: loud enough to count as speech for the live levels.
QByteArray tone(qsizetype samples) {
  QByteArray pcm(samples * 2, Qt::Uninitialized);
  for (qsizetype i = 0; i < samples; ++i) {
    const auto value = static_cast<qint16>(9000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
    qToLittleEndian<qint16>(value, pcm.data() + 2 * i);
  }
  return pcm;
}

// The gallery answers with one file; the compose page sends the picture as it came.
class OneFileDialogs final : public FileDialogs {
 public:
  explicit OneFileDialogs(QString path) : _path(std::move(path)) {}
  QCoro::Task<std::optional<QString>> saveFile(QString, QString, QByteArray) override { co_return std::nullopt; }
  QCoro::Task<std::optional<QString>> openFile(QString) override { co_return _path; }

 private:
  QString _path;
};

class SendAsIsScreens final : public ChatMediaScreens {
 public:
  QCoro::Task<std::optional<ChatComposedMedia>> composeChatImage(QByteArray bytes, QString caption) override {
    co_return ChatComposedMedia{.bytes = bytes, .caption = caption, .viewOnce = false, .durationSeconds = std::nullopt};
  }
  QCoro::Task<std::optional<ChatComposedMedia>> composeChatVideo(QString, QString, QByteArray) override {
    co_return std::nullopt;
  }
  QCoro::Task<std::optional<ChatCapturedMedia>> openCamera(QString) override { co_return std::nullopt; }
};

// A photo of noise, which JPEG cannot shrink: past the inline limit at this size.
QByteArray noisyPhoto() {
  QImage image(860, 860, QImage::Format_RGB32);
  QRandomGenerator random(7);
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) line[x] = 0xFF000000u | (random.generate() & 0xFFFFFFu);
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 92);
  return bytes;
}

// The account in this process, run by the account manager as the application runs it, a relay,
// a peer program that knows the account as a contact (and is known by it), and the virtual
// microphone every chat made from QML records from.
class ChatEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    setAppStorageDirectoryForTesting(dir.filePath(QStringLiteral("app")));
    ProfileScope::setCurrent(QStringLiteral("p0"));
    relay = std::make_unique<RelayRunner>(dir.filePath(QStringLiteral("relay")));
    ASSERT_TRUE(relay->start());
    BrindamelService::setDefaultRelayForTesting(relay->url());

    auto io = std::make_unique<FakeAudioIo>();
    microphone = io.get();
    audio = std::make_unique<CallAudioService>(std::move(io), makeSteadyAudioClock());
    clock = makeSteadyAudioClock();
    ChatViewModel::useAudioForTesting(audio.get(), clock.get());

    // The account manager's first use makes the process-wide vault, which installs itself as the
    // at-rest cipher: it must come before this test's vault so that the test's one stays installed.
    (void)AccountManager::instance();
    vault = std::make_unique<KeyVaultService>(KeyVaultService::Dependencies{
        std::make_unique<MemoryStore>(std::make_shared<MemoryStoreState>()), createLocalFileStore(),
        createAppRegistryStore(), [] { return nowMillis(); }});
    await(vault->open());
    await(vault->storeIdentity(BrindamelFFI::instance().generateIdentity()));
    BrindamelService::Dependencies deps;
    deps.vault = vault.get();
    auto created = std::make_unique<BrindamelService>(deps);
    service = created.get();
    ASSERT_TRUE(waitFor([&] { return service->isReady || service->needsSetup || service->loadError; }));
    ASSERT_TRUE(service->isReady);
    AccountManager::instance().attach(std::move(created));
    emit AccountManager::instance().changed();

    peer = std::make_unique<PeerRunner>(dir.filePath(QStringLiteral("b")), relay->url());
    ASSERT_EQ(peer->start(), QStringLiteral("needs_setup"));
    ASSERT_TRUE(peer->command("create_account", Json{{"name", "Bruno"}}).value("ok", false));
    linkWithPeer();
  }

  void TearDown() override {
    if (peer) {
      EXPECT_TRUE(peer->stop());
    }
    peer.reset();
    if (service) {
      std::unique_ptr<BrindamelService> detached = AccountManager::instance().detach(service);
      emit AccountManager::instance().changed();
      await(detached->shutdown());
      detached->dispose();
      service = nullptr;
    }
    await(AppDatabase::closeCurrent());
    ChatViewModel::useAudioForTesting(nullptr, nullptr);
    audio.reset();
    vault.reset();
    // The relay ends as its operators end it, cleanly and with nothing in its log.
    if (relay) {
      EXPECT_EQ(relay->finish(), std::string());
    }
    relay.reset();
    BrindamelService::setDefaultRelayForTesting(std::nullopt);
    setAppStorageDirectoryForTesting(QString());
  }

  // Both sides add each other by link; the conversation with the peer then exists here.
  void linkWithPeer() {
    aKey = service->accountKey();
    bKey = QString::fromStdString(peer->command("whoami")["account"].get<std::string>());
    const Json bLink = peer->command("my_link");
    ASSERT_TRUE(bLink.value("ok", false)) << bLink.dump();
    const std::optional<ContactPreview> preview =
        service->contactCard().previewContact(QString::fromStdString(bLink["link"].get<std::string>()));
    ASSERT_TRUE(preview.has_value());
    service->contactCard().addContactFromPreview(*preview, QString());
    const std::optional<QString> aLink = service->contactCard().getMyContactLink();
    ASSERT_TRUE(aLink.has_value());
    const Json added = peer->command("add_contact", Json{{"link", utf8(*aLink)}});
    ASSERT_TRUE(added.value("ok", false)) << added.dump();
    service->addressBook().getOrCreateConversation(bKey, QStringLiteral("Bruno"));
  }

  // The peer's stored copy of one of its messages with the account, or null.
  Json peerMessage(const std::string& id) {
    const Json listed = peer->command("messages", Json{{"conv", utf8(aKey)}});
    for (const Json& m : listed.value("messages", Json::array())) {
      if (m.value("id", std::string()) == id) return m;
    }
    return Json(nullptr);
  }
  // The peer's copy of the newest message it received from the account, or null.
  Json peerLastReceived() {
    const Json listed = peer->command("messages", Json{{"conv", utf8(aKey)}});
    Json last(nullptr);
    for (const Json& m : listed.value("messages", Json::array())) {
      if (!m.value("mine", true)) last = m;
    }
    return last;
  }

  // Our stored copy of a message of the conversation with the peer.
  std::optional<Message> ourMessage(const QString& id) const {
    const std::optional<Conversation> conversation = service->addressBook().getConversation(bKey);
    if (!conversation) return std::nullopt;
    for (const Message& m : conversation->messages) {
      if (m.id == id) return m;
    }
    return std::nullopt;
  }

  QTemporaryDir dir;
  std::unique_ptr<RelayRunner> relay;
  FakeAudioIo* microphone = nullptr;  // owned by `audio`
  std::unique_ptr<CallAudioService> audio;
  std::unique_ptr<AudioClock> clock;
  std::unique_ptr<KeyVaultService> vault;
  BrindamelService* service = nullptr;  // owned by the account manager
  std::unique_ptr<PeerRunner> peer;
  QString aKey;
  QString bKey;
};

// The chat screen as a page of its own, reading the running account, in an active window.
struct ChatWindow {
  ChatWindow(const QString& key, const QString& name) {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.addImageProvider(QString::fromLatin1(MediaImageStore::kProviderId), new MediaImageProvider);
    window.setColor(QColor::fromRgba(0xFF151515));
    window.resize(800, 720);
    window.show();
    window.requestActivate();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window, 3000));
    QQmlComponent component(&engine);
    component.setData(R"(
      import QtQuick
      import QtQuick.Controls
      import QtQuick.Controls.Material
      import Brindamel.Screens.Chat
      ChatScreen { Material.theme: Material.Dark })", QUrl(QStringLiteral("qrc:/chat_end_to_end.qml")));
    page = qobject_cast<QQuickItem*>(component.createWithInitialProperties(
        {{QStringLiteral("conversationKey"), key}, {QStringLiteral("conversationName"), name}}));
    EXPECT_NE(page, nullptr) << component.errorString().toStdString();
    if (!page) return;
    page->setParentItem(window.contentItem());
    page->setParent(window.contentItem());
    page->setSize(window.size());
    chat = page->property("viewModel").value<ChatViewModel*>();
  }

  QQuickItem* find(const QString& name) const {
    std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* item) -> QQuickItem* {
      if (item->objectName() == name && item->isVisible()) return item;
      for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = walk(child)) return found;
      }
      return nullptr;
    };
    return walk(window.contentItem());
  }
  // Whether a visible text of the screen reads `text`.
  bool shows(const QString& text) const {
    std::function<bool(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (!item->isVisible()) return false;
      if (item->inherits("QQuickText") && plain(item->property("text").toString()) == text) return true;
      const QList<QQuickItem*> children = item->childItems();
      return std::any_of(children.begin(), children.end(), walk);
    };
    return walk(window.contentItem());
  }
  void click(const QString& name) {
    QQuickItem* item = find(name);
    ASSERT_NE(item, nullptr) << name.toStdString();
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&window, Qt::LeftButton, {}, centre.toPoint());
  }
  // The message's row as the list shows it.
  QVariant row(const QString& messageId, int role) const {
    ChatMessageListModel* model = chat->messages();
    const int r = model->rowOf(messageId);
    return r < 0 ? QVariant() : model->data(model->index(r), role);
  }

  QQmlEngine engine;
  QQuickWindow window;
  QQuickItem* page = nullptr;
  ChatViewModel* chat = nullptr;
};

TEST_F(ChatEndToEnd, TextAndReplyAreDeliveredAndReadOnBothSides) {
  ChatWindow w(bKey, QStringLiteral("Bruno"));
  ASSERT_NE(w.chat, nullptr);
  // In front: incoming messages are read as they arrive.
  NotificationService::instance().setLifecycleState(AppLifecycleState::resumed);
  EXPECT_TRUE(waitFor([&] { return w.shows(QStringLiteral("Conversa cifrada de ponta a ponta")); }));

  // Typed into the field and sent with Enter.
  QQuickItem* field = w.find(QStringLiteral("messageField"));
  ASSERT_NE(field, nullptr);
  field->forceActiveFocus();
  ASSERT_TRUE(waitFor([&] { return field->hasActiveFocus(); }));
  for (const QChar c : QStringLiteral("Olá, Bruno")) {
    QTest::sendKeyEvent(QTest::Click, &w.window, Qt::Key_unknown, QString(c), Qt::NoModifier);
  }
  ASSERT_EQ(field->property("text").toString(), QStringLiteral("Olá, Bruno"));
  QTest::keyClick(&w.window, Qt::Key_Return);
  EXPECT_TRUE(waitFor([&] { return field->property("text").toString().isEmpty(); }));
  ASSERT_TRUE(waitFor([&] { return w.shows(QStringLiteral("Olá, Bruno")); }));

  const Json arrived = peer->command("wait", Json{{"event", "message"}, {"where", {{"from", utf8(aKey)}}},
                                                  {"timeout_ms", 20000}});
  ASSERT_TRUE(arrived.value("ok", false)) << arrived.dump();
  const Json received = peerLastReceived();
  ASSERT_TRUE(received.is_object());
  EXPECT_EQ(received.value("text", std::string()), "Olá, Bruno");
  const std::string sentId = received.value("id", std::string());

  // The peer reads it: our bubble's mark turns to read.
  ASSERT_TRUE(peer->command("read", Json{{"conv", utf8(aKey)}}).value("ok", false));
  EXPECT_TRUE(waitFor([&] {
    return w.row(QString::fromStdString(sentId), ChatMessageListModel::statusRole).toString() == QStringLiteral("read");
  })) << w.row(QString::fromStdString(sentId), ChatMessageListModel::statusRole).toString().toStdString();

  // The reply shows here and, with the chat open in front, is read at once: the peer hears so.
  const Json reply = peer->command("send", Json{{"conv", utf8(aKey)}, {"text", "Oi! Tudo certo por aqui."}});
  ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
  const QString replyId = QString::fromStdString(reply["message_id"].get<std::string>());
  ASSERT_TRUE(waitFor([&] { return w.shows(QStringLiteral("Oi! Tudo certo por aqui.")); }));
  EXPECT_EQ(w.row(replyId, ChatMessageListModel::isMineRole).toBool(), false);
  EXPECT_TRUE(waitFor([&] {
    const std::optional<Message> stored = ourMessage(replyId);
    return stored && stored->status == MessageStatus::read;
  }));
  const Json readBack = peer->command(
      "wait", Json{{"event", "status"}, {"where", {{"id", utf8(replyId)}, {"status", "read"}}}, {"timeout_ms", 20000}});
  EXPECT_TRUE(readBack.value("ok", false)) << readBack.dump();
}

TEST_F(ChatEndToEnd, AVoiceNoteFromTheMicrophoneArrivesWithItsLength) {
  ChatWindow w(bKey, QStringLiteral("Bruno"));
  ASSERT_NE(w.chat, nullptr);
  NotificationService::instance().setLifecycleState(AppLifecycleState::resumed);
  ASSERT_TRUE(waitFor([&] { return w.find(QStringLiteral("micButton")) != nullptr; }));

  // A tap on the microphone records hands-free; 3.5 s of speech go in, then the send button.
  w.click(QStringLiteral("micButton"));
  ASSERT_TRUE(waitFor([&] { return microphone->captureOpen; }));
  EXPECT_TRUE(w.chat->recorder()->recordLocked());
  constexpr qsizetype kSamples = 16000 * 35 / 10;
  const QByteArray speech = tone(kSamples);
  // The note keeps only what was recorded while the microphone was held, so the speech comes as
  // a microphone gives it: 100 ms of audio for each 100 ms that pass.
  QElapsedTimer held;
  held.start();
  for (qsizetype at = 0; at < speech.size(); at += 3200) {
    ASSERT_TRUE(waitFor([&] { return held.elapsed() >= at / 32; }));
    microphone->sendChunk(speech.mid(at, 3200));
  }
  ASSERT_TRUE(waitFor([&] { return held.elapsed() >= kSamples / 16; }));
  w.click(QStringLiteral("sendButton"));
  ASSERT_TRUE(waitFor([&] { return !w.chat->recorder()->isRecording(); }));
  EXPECT_FALSE(microphone->captureOpen);

  // Our copy: an inline voice note of 3 whole seconds.
  const QString caption = QStringLiteral("Mensagem de voz (0:03)");
  QString noteId;
  ASSERT_TRUE(waitFor([&] {
    const std::optional<Conversation> conversation = service->addressBook().getConversation(bKey);
    if (!conversation || conversation->messages.empty()) return false;
    const Message& last = conversation->messages.back();
    if (!last.isMine || last.attachmentType != QStringLiteral("audio")) return false;
    noteId = last.id;
    return true;
  }));
  EXPECT_EQ(w.row(noteId, ChatMessageListModel::mediaDurationSecondsRole).toLongLong(), 3);
  EXPECT_EQ(w.row(noteId, ChatMessageListModel::contentRole).toString(), caption);

  // The peer's copy: the same note, its length and its audio.
  const Json arrived = peer->command("wait", Json{{"event", "message"}, {"where", {{"from", utf8(aKey)}}},
                                                  {"timeout_ms", 20000}});
  ASSERT_TRUE(arrived.value("ok", false)) << arrived.dump();
  const Json note = peerMessage(utf8(noteId));
  ASSERT_TRUE(note.is_object());
  EXPECT_EQ(note.value("attachment_type", Json(nullptr)), Json("audio"));
  EXPECT_EQ(note.value("duration", Json(nullptr)), Json(3));
  EXPECT_EQ(note.value("has_media", false), true);
  EXPECT_EQ(note.value("text", std::string()), utf8(caption));
}

TEST_F(ChatEndToEnd, APhotoPastTheInlineLimitIsUploadedWithProgressAndArrivesWhole) {
  const QByteArray photo = noisyPhoto();
  ASSERT_GT(photo.size(), ChatAttachments::kInlineAttachmentBytes);
  ASSERT_LT(photo.size(), 1000000);
  const QString path = dir.filePath(QStringLiteral("praia.jpg"));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(photo);
  file.close();

  ChatWindow w(bKey, QStringLiteral("Bruno"));
  ASSERT_NE(w.chat, nullptr);
  NotificationService::instance().setLifecycleState(AppLifecycleState::resumed);
  auto* attachments = w.page->findChild<ChatAttachments*>();
  ASSERT_NE(attachments, nullptr);
  OneFileDialogs dialogs(path);
  SendAsIsScreens screens;
  attachments->setFileDialogsForTesting(&dialogs);
  attachments->setMediaScreensForTesting(&screens);

  // The dialog is up while the parts go, its figure climbing to the end.
  bool dialogShown = false;
  double highest = 0;
  bool progressFell = false;
  const auto dialogOpen = [&] {
    QObject* dialog = w.page->findChild<QObject*>(QStringLiteral("uploadDialog"));
    return dialog && dialog->property("visible").toBool();
  };
  QObject::connect(attachments, &ChatAttachments::uploadChanged, attachments, [&] {
    if (!attachments->uploading()) return;
    if (dialogOpen()) dialogShown = true;
    if (attachments->uploadProgress() < highest) progressFell = true;
    highest = std::max(highest, attachments->uploadProgress());
  });
  QMetaObject::invokeMethod(attachments, "pickMediaFromGallery");
  ASSERT_TRUE(waitFor([&] { return attachments->uploading(); }));
  EXPECT_TRUE(waitFor([&] { return dialogOpen() || !attachments->uploading(); }));
  dialogShown = dialogShown || dialogOpen();
  ASSERT_TRUE(waitFor([&] { return !attachments->uploading(); }, 60s));
  EXPECT_TRUE(dialogShown);
  EXPECT_FALSE(progressFell);
  EXPECT_DOUBLE_EQ(highest, 1.0);

  QString photoId;
  ASSERT_TRUE(waitFor([&] {
    const std::optional<Conversation> conversation = service->addressBook().getConversation(bKey);
    if (!conversation || conversation->messages.empty()) return false;
    const Message& last = conversation->messages.back();
    if (!last.isMine || last.attachmentType != QStringLiteral("image")) return false;
    photoId = last.id;
    return true;
  }));

  // The peer fetches the parts: the same bytes, byte for byte.
  const Json arrived = peer->command("wait", Json{{"event", "message"}, {"where", {{"from", utf8(aKey)}}},
                                                  {"timeout_ms", 20000}});
  ASSERT_TRUE(arrived.value("ok", false)) << arrived.dump();
  const Json fetched = peer->command("download", Json{{"conv", utf8(aKey)}, {"message_id", utf8(photoId)}}, 60s);
  ASSERT_TRUE(fetched.value("ok", false)) << fetched.dump();
  EXPECT_EQ(fetched.value("media_sha256", std::string()),
            QCryptographicHash::hash(photo, QCryptographicHash::Sha256).toHex().toStdString());
}

}  // namespace
}  // namespace brindamel::testing

int main(int argc, char** argv) {
  QStandardPaths::setTestModeEnabled(true);
  QGuiApplication::setOrganizationName(QStringLiteral("brindamel-tests"));
  QGuiApplication::setApplicationName(QStringLiteral("chat-e2e"));
  QGuiApplication app(argc, argv);
  brindamel::applyControlsTheme();
  // Nothing reaches the desktop session's keyring or notifications.
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  // Nothing of this test may leave 127.0.0.1: no beacons, probes or STUN queries.
  brindamel::BrindamelServiceProtocol::setDirectTransportForTesting(std::nullopt);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  ::brindamel::testing::endPoolThreads();
  return result;
}
