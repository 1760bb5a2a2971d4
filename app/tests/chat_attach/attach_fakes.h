// Fakes for the attachment and forwarding tests: an account whose uploads can be held, failed
// or let through; file dialogs that answer with a given path; compose and camera pages that
// answer with given results.
#pragma once

#include "fake_chat_source.h"

#include "platform/audio_io.h"
#include "screens/Chat/chat_account.h"
#include "screens/Chat/chat_attachments.h"
#include "screens/Chat/chat_view_model.h"
#include "services/call_audio_service.h"

#include <QHash>
#include <QTemporaryDir>
#include <QFutureInterface>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace brindamel::testing {

class FakeChatAccount final : public ChatAccount {
 public:
  bool live = true;
  QList<Group> groupList;
  QList<Contact> contactList;
  // Stored media by message id; messages without an entry have none.
  QHash<QString, QByteArray> stored;
  QHash<QString, BlobRef> pending;
  // When set, uploads throw this BlobUnavailable text.
  std::optional<QString> refuseWith;
  // When set, uploads wait for releaseUploads().
  bool holdUploads = false;
  QFutureInterface<void> gate;
  std::vector<qint64> uploadedSizes;
  std::vector<FakeChatSource::Sent> sent;

  FakeChatAccount() { gate.reportStarted(); }
  void releaseUploads() { gate.reportFinished(); }
  bool isLive() const override { return live; }
  QList<Group> groups() const override { return groupList; }
  QList<Contact> contacts() const override { return contactList; }
  QCoro::Task<std::optional<QByteArray>> loadMessageMedia(QString key, Message message) override;
  std::optional<BlobRef> pendingBlob(const QString&, const QString& messageId) const override;
  QCoro::Task<BlobRef> uploadLargeAttachment(QByteArray bytes, Progress onProgress) override;
  void send(const QString& key, const ChatOutgoing& message) override { sent.push_back({key, message}); }
};

class ScriptedDialogs final : public FileDialogs {
 public:
  std::optional<QString> answer;
  QStringList titles;
  QStringList lastFilters;
  QCoro::Task<std::optional<QString>> saveFile(QString, QString, QByteArray) override { co_return std::nullopt; }
  QCoro::Task<std::optional<QString>> openFile(QString title) override;
  QCoro::Task<std::optional<QString>> openFileFiltered(QString title, QStringList filters) override;
};

class ScriptedScreens final : public ChatMediaScreens {
 public:
  std::optional<ChatComposedMedia> composed;
  std::optional<ChatCapturedMedia> captured;
  bool cameraMissing = false;
  struct Call {
    QString page;  // "image", "video", "camera"
    QString caption;
    QString name;
    QByteArray bytes;
  };
  std::vector<Call> calls;
  QCoro::Task<std::optional<ChatComposedMedia>> composeChatImage(QByteArray bytes, QString caption) override;
  QCoro::Task<std::optional<ChatComposedMedia>> composeChatVideo(QString caption, QString name,
                                                                 QByteArray bytes) override;
  QCoro::Task<std::optional<ChatCapturedMedia>> openCamera(QString caption) override;
};

// A chat open on a one-to-one conversation with its attachments, all on fakes.
struct AttachFixture {
  static inline const QString kPeer = QStringLiteral("ana");

  FakeChatSource source;
  std::shared_ptr<FakeChatAccount> account = std::make_shared<FakeChatAccount>();
  std::unique_ptr<AudioClock> clock = makeSteadyAudioClock();
  CallAudioService audio{std::make_unique<NullAudioIo>(), makeSteadyAudioClock()};
  std::unique_ptr<ChatViewModel> chat;
  ScriptedDialogs dialogs;
  ScriptedScreens screens;
  std::unique_ptr<ChatAttachments> attachments;
  struct Notice {
    QString text;
    int durationMs = 0;
    bool failure = false;
  };
  std::vector<Notice> notices;
  QTemporaryDir folder;

  AttachFixture();
  // A file of `size` bytes in the fixture's folder, the bytes given or zeros.
  QString file(const QString& name, qint64 size, const QByteArray& head = {});
};

// `size` bytes that start with `head`.
QByteArray bytesOfSize(qint64 size, const QByteArray& head = {});

}  // namespace brindamel::testing
