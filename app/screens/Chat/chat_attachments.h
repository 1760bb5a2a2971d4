// ChatAttachments: how a chat sends photos, videos and files, and picks the default
// disappearing timer. The camera, gallery and file routes, the size limits, the sending of an
// attachment inline or through an upload with its progress dialog, and the timer dialog's rows.
#pragma once

#include "platform/file_dialogs.h"
#include "screens/Chat/chat_view_model.h"
#include "utils/pending_answers.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace brindamel {

// What the image or video compose screen hands back: the finished bytes, the trimmed caption
// (may be empty), the view-once choice and, for videos, the length in whole seconds.
struct ChatComposedMedia {
  QByteArray bytes;
  QString caption;
  bool viewOnce = false;
  std::optional<qint64> durationSeconds;
};

// What the in-app camera hands back: kind "image" or "video", the file name, the finished
// bytes (a video already stripped of its metadata), caption, view-once and length.
struct ChatCapturedMedia {
  QString kind;
  QString name;
  QByteArray bytes;
  QString caption;
  bool viewOnce = false;
  std::optional<qint64> durationSeconds;
};

// The full-screen pages the attachment routes open and wait for.
class ChatMediaScreens {
 public:
  virtual ~ChatMediaScreens() = default;
  // None when the user closed the page without sending.
  virtual QCoro::Task<std::optional<ChatComposedMedia>> composeChatImage(QByteArray bytes, QString caption) = 0;
  virtual QCoro::Task<std::optional<ChatComposedMedia>> composeChatVideo(QString caption, QString name,
                                                                         QByteArray bytes) = 0;
  // Throws when there is no camera; the caller then falls back to the gallery.
  virtual QCoro::Task<std::optional<ChatCapturedMedia>> openCamera(QString caption) = 0;
};

class ChatAttachments : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(brindamel::ChatViewModel* chat READ chat WRITE setChat NOTIFY chatChanged)
  // The text of the input field: the typed caption that media may take over.
  Q_PROPERTY(QString inputText READ inputText WRITE setInputText NOTIFY inputTextChanged)
  // The upload dialog ("Enviando arquivo"): shown while `uploading`.
  Q_PROPERTY(bool uploading READ uploading NOTIFY uploadChanged)
  Q_PROPERTY(QString uploadDetail READ uploadDetail NOTIFY uploadChanged)
  Q_PROPERTY(double uploadProgress READ uploadProgress NOTIFY uploadChanged)
  Q_PROPERTY(QString uploadStatus READ uploadStatus NOTIFY uploadChanged)
  // A route is running: the sheet's options wait for it.
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  // The timer dialog: one row per choice, and the chosen one.
  Q_PROPERTY(QStringList timerLabels READ timerLabels CONSTANT)
  Q_PROPERTY(int timerIndex READ timerIndex NOTIFY timerChanged)

 public:
  static constexpr qint64 kMaxAttachmentBytes = 52428800;
  static constexpr qint64 kInlineAttachmentBytes = 614400;
  static constexpr int kNoticeMs = 4000;
  static constexpr int kUploadNoticeMs = 6000;

  using NoticeSink = std::function<void(const QString& text, int durationMs, bool failure)>;

  explicit ChatAttachments(QObject* parent = nullptr);
  ~ChatAttachments() override;

  ChatViewModel* chat() const { return _chat.data(); }
  void setChat(ChatViewModel* chat);
  QString inputText() const { return _inputText; }
  void setInputText(const QString& text);
  bool uploading() const { return _uploading; }
  QString uploadDetail() const { return _uploadDetail; }
  double uploadProgress() const { return _uploadProgress; }
  QString uploadStatus() const;
  bool busy() const { return _busy; }
  QStringList timerLabels() const;
  int timerIndex() const;

  // The sheet's options; each runs its route to the end unless one is already running.
  Q_INVOKABLE void openCameraUnified();
  Q_INVOKABLE void pickMediaFromGallery();
  Q_INVOKABLE void pickAndSendFile();
  // Hands-free voice recording.
  Q_INVOKABLE void startVoiceRecording();
  Q_INVOKABLE void chooseTimer(int index);

  // Answers of the compose and camera pages opened through the signals below: `result` is null
  // when the page was closed, else an object with the result's fields by name.
  Q_INVOKABLE void answerMedia(int request, const QVariant& result);
  // The page could not be opened (no camera, no compose screen).
  Q_INVOKABLE void failMedia(int request, const QString& error);

  // The routes themselves, awaitable.
  QCoro::Task<void> runCamera();
  QCoro::Task<void> runGallery();
  QCoro::Task<void> runFile();
  QCoro::Task<void> previewAndSendImage(QByteArray bytes);
  QCoro::Task<void> previewAndSendVideo(QString name, QByteArray bytes);
  // True for at most 52,428,800 bytes; otherwise shows the refusal.
  bool fitsAttachmentLimit(qint64 size);
  struct SendOptions {
    std::optional<QString> customCaption;
    bool isViewOnce = false;
    std::optional<qint64> mediaDurationSeconds;
  };
  // Inline up to 614,400 bytes, else uploaded first with the progress dialog.
  QCoro::Task<void> sendAttachment(QString name, QString type, QByteArray bytes, SendOptions options);

  void setFileDialogsForTesting(FileDialogs* dialogs) { _dialogsOverride = dialogs; }
  void setMediaScreensForTesting(ChatMediaScreens* screens) { _screensOverride = screens; }
  void setNoticeSinkForTesting(NoticeSink sink) { _noticeSink = std::move(sink); }
  void setClockForTesting(std::function<qint64()> nowMs) { _nowMs = std::move(nowMs); }

 Q_SIGNALS:
  void chatChanged();
  void inputTextChanged();
  void uploadChanged();
  void busyChanged();
  void timerChanged();
  // The typed caption went into the media: the field should be emptied.
  void clearInputRequested();
  // Pages the screen opens for a route and answers with answerMedia or failMedia.
  void composeImageRequested(int request, const QByteArray& bytes, const QString& caption);
  void composeVideoRequested(int request, const QString& caption, const QString& name, const QByteArray& bytes);
  void cameraRequested(int request, const QString& caption);
  void mediaAnswered(int request);

 private:
  friend class QmlChatMediaScreens;
  struct Answer {
    QVariant result;
    std::optional<QString> error;
  };

  bool _shown() const { return _chat && _chat->isShown(); }
  void _run(QCoro::Task<void> (ChatAttachments::*route)());
  void _clearInput();
  void _notice(const QString& text, int durationMs, bool failure) const;
  void _setUploading(bool uploading, const QString& detail = {});
  void _setProgress(double progress);
  qint64 _now() const { return _nowMs(); }
  FileDialogs& _dialogs();
  ChatMediaScreens& _screens();
  QCoro::Task<Answer> _awaitAnswer(int request);

  QPointer<ChatViewModel> _chat;
  QString _inputText;
  bool _uploading = false;
  QString _uploadDetail;
  double _uploadProgress = 0;
  bool _busy = false;
  NoticeSink _noticeSink;
  std::function<qint64()> _nowMs;
  FileDialogs* _dialogsOverride = nullptr;
  std::unique_ptr<FileDialogs> _quickDialogs;
  ChatMediaScreens* _screensOverride = nullptr;
  std::unique_ptr<ChatMediaScreens> _qmlScreens;
  // The compose and camera pages open for this chat; a page still open when the chat goes ends
  // as closed.
  PendingAnswers<Answer> _requests{this};
};

}  // namespace brindamel
