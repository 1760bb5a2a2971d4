// Runs the chat's gesture tests (tst_*.qml in qml/) on the real QML types: every chat made there
// reads a fake account and records from a virtual microphone.
#include "app_shell.h"
#include "chat_media_fakes.h"
#include "fake_chat_source.h"

#include "screens/Chat/chat_view_model.h"
#include "services/call_audio_service.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QStandardPaths>
#include <QtQuickTest/quicktest.h>

#include <memory>

namespace brindamel::testing {

// Prepares what the QML tests share: applicationAvailable builds the audio service on a fake
// device and an account with one conversation holding one message, then qmlEngineAvailable gives
// that account to the QML as fakeSource. One account serves the whole run, so what a test changes
// in it is still there for the next one.
class ChatGestureSetup : public QObject {
  Q_OBJECT

 public slots:
  void applicationAvailable() {
    // Standard paths point to test locations from here on, so it comes before anything that might
    // read or write the user's own files.
    QStandardPaths::setTestModeEnabled(true);
    applyControlsTheme();
    auto io = std::make_unique<FakeAudioIo>();
    _audio = std::make_unique<CallAudioService>(std::move(io), makeSteadyAudioClock());
    _clock = makeSteadyAudioClock();
    ChatViewModel::useAudioForTesting(_audio.get(), _clock.get());
    Conversation ana{.id = "ana", .name = "Ana", .peer = "ana"};
    _source.conversations.insert(ana.id, ana);
    Contact contact;
    contact.peerId = QStringLiteral("ana");
    contact.x25519PubkeyHex = QStringLiteral("ana");
    contact.profileName = QStringLiteral("Ana");
    _source.contacts.insert(contact.peerId, contact);
    _source.add("ana", textMessage("a1", "ana", "Oi! Arrasta para responder.",
                                   QDateTime::currentDateTime().addSecs(-60), false, MessageStatus::read));
  }
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine->rootContext()->setContextProperty(QStringLiteral("fakeSource"), &_source);
  }
  // The chats were given plain pointers to objects owned by this setup, so the pointers are
  // cleared before its members are destroyed.
  void cleanupTestCase() { ChatViewModel::useAudioForTesting(nullptr, nullptr); }

 private:
  FakeChatSource _source;
  std::unique_ptr<CallAudioService> _audio;
  std::unique_ptr<AudioClock> _clock;
};

}  // namespace brindamel::testing

QUICK_TEST_MAIN_WITH_SETUP(chat_gestures, brindamel::testing::ChatGestureSetup)

#include "chat_gestures_main.moc"
