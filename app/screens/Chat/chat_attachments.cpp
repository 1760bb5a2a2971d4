/*
 * Carries an attachment from a chosen source to the sent message. The camera, gallery and file
 * routes are coroutines that go through _run, which lets one run at a time; each gets its bytes,
 * checks the size, may wait for a QML page, and ends in sendAttachment. That method sends small
 * data inside the message and uploads larger data first. Since the chat or this object can go away
 * at any suspension, the code holds QPointers and checks them again after each wait. The
 * disappearing timer is read from and written to the chat's SecurityService rather than stored
 * here.
 */
#include "screens/Chat/chat_attachments.h"

#include "services/security_service.h"
#include "utils/media_text.h"
#include "utils/mp4_metadata.h"
#include "utils/video_helper.h"
#include "widgets/snack_bars.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJSValue>
#include <QMetaProperty>
#include <QMimeDatabase>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace brindamel {

namespace {

// The order here is the order of the dialog's rows: timerLabels, timerIndex and chooseTimer share
// these positions. Off has to stay at 0, because timerIndex returns 0 when it finds no match.
constexpr std::array kTimers = {DisappearingTimer::off, DisappearingTimer::thirtySeconds,
                                DisappearingTimer::fiveMinutes, DisappearingTimer::oneHour,
                                DisappearingTimer::oneDay};

const QString kGalleryTitle = QStringLiteral("Escolha uma foto ou um vídeo");
const QString kFileTitle = QStringLiteral("Escolha o arquivo");

// Prefers the QString message of the app's own errors; other exceptions have their what() bytes
// read as UTF-8.
QString errorText(const std::exception& error) {
  if (const auto* typed = dynamic_cast<const BrindamelError*>(&error)) return typed->message();
  return QString::fromUtf8(error.what());
}

// A field of a page's answer, whether it came as a JavaScript object, a QObject or a gadget.
QVariant field(QVariant value, const char* name) {
  // A JavaScript object turns into a plain QVariant first, so it normally ends up at the map
  // lookup on the last line. A name that is not found there gives an invalid QVariant, which
  // callers read as empty text, false or no duration.
  if (value.metaType() == QMetaType::fromType<QJSValue>()) value = value.value<QJSValue>().toVariant();
  if (value.metaType().flags() & QMetaType::PointerToQObject) {
    const QObject* object = value.value<QObject*>();
    return object ? object->property(name) : QVariant();
  }
  if (const QMetaObject* gadget = value.metaType().metaObject();
      gadget && !(value.metaType().flags() & QMetaType::PointerToQObject)) {
    const int index = gadget->indexOfProperty(name);
    if (index >= 0) return gadget->property(index).readOnGadget(value.constData());
  }
  return value.toMap().value(QString::fromLatin1(name));
}

QByteArray bytesOf(const QVariant& value) {
  if (value.metaType() == QMetaType::fromType<QJSValue>()) return value.value<QJSValue>().toVariant().toByteArray();
  return value.toByteArray();
}

// Zero, negative or non-numeric lengths count as unknown: "12" gives 12, while 0 and "abc" give
// none.
std::optional<qint64> durationOf(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return std::nullopt;
  bool ok = false;
  const qint64 seconds = value.toLongLong(&ok);
  if (!ok || seconds < 1) return std::nullopt;
  return seconds;
}

// Throws when the file cannot be opened, and the calling route turns that into a notice. An empty
// result is no error: both routes that read files end quietly on it.
QByteArray readWholeFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(file.errorString().toStdString());
  return file.readAll();
}

// The name a chosen file travels under: its base name, trimmed.
QString baseName(const QString& path) {
  // fileName() cuts at the platform's separators and section() then cuts at any backslash left
  // over: "/tmp/a\b.png " becomes "b.png".
  return QFileInfo(path).fileName().section(QLatin1Char('\\'), -1).trimmed();
}

}  // namespace

// The compose and camera pages live in QML: each request goes out as a signal and comes back
// through answerMedia or failMedia.
class QmlChatMediaScreens final : public ChatMediaScreens {
 public:
  // The owner keeps this object in _qmlScreens, so the reference stays valid as long as the object
  // lives.
  explicit QmlChatMediaScreens(ChatAttachments& owner) : _owner(owner) {}

  QCoro::Task<std::optional<ChatComposedMedia>> composeChatImage(QByteArray bytes, QString caption) override {
    // The request number is taken before the signal goes out, because the page needs it to answer.
    // The other two pages follow the same steps: ask, emit, wait.
    const int request = _owner._requests.ask();
    Q_EMIT _owner.composeImageRequested(request, bytes, caption);
    QCoro::Task<ChatAttachments::Answer> answering = _owner._awaitAnswer(request);
    const ChatAttachments::Answer answer = co_await answering;
    co_return _composed(answer);
  }

  QCoro::Task<std::optional<ChatComposedMedia>> composeChatVideo(QString caption, QString name,
                                                                 QByteArray bytes) override {
    const int request = _owner._requests.ask();
    Q_EMIT _owner.composeVideoRequested(request, caption, name, bytes);
    QCoro::Task<ChatAttachments::Answer> answering = _owner._awaitAnswer(request);
    const ChatAttachments::Answer answer = co_await answering;
    co_return _composed(answer);
  }

  QCoro::Task<std::optional<ChatCapturedMedia>> openCamera(QString caption) override {
    const int request = _owner._requests.ask();
    Q_EMIT _owner.cameraRequested(request, caption);
    QCoro::Task<ChatAttachments::Answer> answering = _owner._awaitAnswer(request);
    const ChatAttachments::Answer answer = co_await answering;
    // Unlike the compose pages, a camera failure is thrown on, so that runCamera can tell it from
    // a page the user closed and open the gallery instead.
    if (answer.error) throw std::runtime_error(answer.error->toStdString());
    if (answer.result.isNull() || !answer.result.isValid()) co_return std::nullopt;
    ChatCapturedMedia media;
    media.kind = field(answer.result, "kind").toString();
    media.name = field(answer.result, "name").toString();
    media.bytes = bytesOf(field(answer.result, "bytes"));
    media.caption = field(answer.result, "caption").toString().trimmed();
    media.viewOnce = field(answer.result, "viewOnce").toBool();
    media.durationSeconds = durationOf(field(answer.result, "durationSeconds"));
    co_return media;
  }

 private:
  static std::optional<ChatComposedMedia> _composed(const ChatAttachments::Answer& answer) {
    // A compose page that cannot open counts as closed: nothing is sent.
    if (answer.error || answer.result.isNull() || !answer.result.isValid()) return std::nullopt;
    // Only the container is checked above. A missing field falls back to its empty value, so the
    // bytes can be empty here.
    ChatComposedMedia media;
    media.bytes = bytesOf(field(answer.result, "bytes"));
    media.caption = field(answer.result, "caption").toString().trimmed();
    media.viewOnce = field(answer.result, "viewOnce").toBool();
    media.durationSeconds = durationOf(field(answer.result, "durationSeconds"));
    return media;
  }

  ChatAttachments& _owner;
};

// By default notices go to the snack bars and times come from the system clock. Both are plain
// functions, so tests can swap them.
ChatAttachments::ChatAttachments(QObject* parent)
    : QObject(parent),
      _noticeSink([](const QString& text, int durationMs, bool failure) {
        SnackBars::instance().show(text, failure ? SnackBars::Failure : SnackBars::Neutral, durationMs);
      }),
      _nowMs([] { return QDateTime::currentMSecsSinceEpoch(); }) {}

// The sender installed by setChat captures a raw this, so it must be removed before this object
// goes. A chat that was destroyed earlier has already turned the QPointer null.
ChatAttachments::~ChatAttachments() {
  if (_chat) _chat->attachmentSender = nullptr;
}

// Unhooks the old chat before hooking up the new one; otherwise the old chat would keep signalling
// timer changes and sending through this object. Null is allowed and just detaches. timerChanged
// goes out as well because timerIndex depends on the chat's security service.
void ChatAttachments::setChat(ChatViewModel* chat) {
  if (chat == _chat.data()) return;
  if (_chat) {
    disconnect(_chat, nullptr, this, nullptr);
    _chat->attachmentSender = nullptr;
  }
  _chat = chat;
  if (chat) {
    connect(chat, &ChatViewModel::stateChanged, this, &ChatAttachments::timerChanged);
    // Voice notes too large for a message go up with the same dialog as any other file.
    chat->attachmentSender = [this](QString name, QString type, QByteArray bytes,
                                    std::optional<qint64> durationSeconds) {
      // customCaption stays unset, so sendAttachment uses the text in the input field and empties
      // the field once the chat accepts the message.
      SendOptions options;
      options.mediaDurationSeconds = durationSeconds;
      return sendAttachment(std::move(name), std::move(type), std::move(bytes), options);
    };
  }
  Q_EMIT chatChanged();
  Q_EMIT timerChanged();
}

void ChatAttachments::setInputText(const QString& text) {
  if (text == _inputText) return;
  _inputText = text;
  Q_EMIT inputTextChanged();
}

// Until the first progress above zero arrives, the dialog shows the encrypting text; after that
// 0.456 reads as "46%".
QString ChatAttachments::uploadStatus() const {
  if (_uploadProgress <= 0) return QStringLiteral("Cifrando…");
  return QStringLiteral("%1%").arg(qRound(_uploadProgress * 100));
}

QStringList ChatAttachments::timerLabels() const {
  QStringList out;
  for (DisappearingTimer timer : kTimers) out << label(timer);
  return out;
}

// Without a chat, or when its security object is not a SecurityService, the row for off is shown.
int ChatAttachments::timerIndex() const {
  const auto* security = _chat ? qobject_cast<SecurityService*>(_chat->security()) : nullptr;
  const DisappearingTimer current = security ? security->disappearingTimer() : DisappearingTimer::off;
  for (int i = 0; i < static_cast<int>(kTimers.size()); ++i) {
    if (kTimers[i] == current) return i;
  }
  return 0;
}

void ChatAttachments::chooseTimer(int index) {
  if (index < 0 || index >= static_cast<int>(kTimers.size()) || !_chat) return;
  // The choice is the default for every chat and lives only as long as the process.
  if (auto* security = qobject_cast<SecurityService*>(_chat->security())) {
    security->setDisappearingTimer(kTimers[index]);
  }
  Q_EMIT timerChanged();
}

void ChatAttachments::_notice(const QString& text, int durationMs, bool failure) const {
  if (_noticeSink) _noticeSink(text, durationMs, failure);
}

// Empties both copies of the text: the property here and, through the signal, the field on screen.
void ChatAttachments::_clearInput() {
  setInputText(QString());
  Q_EMIT clearInputRequested();
}

// Progress goes back to 0 both on opening and on closing, so the next upload starts with the
// encrypting text. Closing without a detail also clears the old one.
void ChatAttachments::_setUploading(bool uploading, const QString& detail) {
  _uploading = uploading;
  _uploadDetail = detail;
  _uploadProgress = 0;
  Q_EMIT uploadChanged();
}

void ChatAttachments::_setProgress(double progress) {
  // Progress that arrives after the dialog has closed is dropped, so it cannot leave a stale value
  // behind.
  if (!_uploading) return;
  _uploadProgress = std::clamp(progress, 0.0, 1.0);
  Q_EMIT uploadChanged();
}

// The dialogs are created on first use, when the parent chain can be searched for the nearest
// QQuickItem and its window. They are then kept, so the window found at that moment is the one
// used from then on. A test override wins over them.
FileDialogs& ChatAttachments::_dialogs() {
  if (_dialogsOverride) return *_dialogsOverride;
  if (!_quickDialogs) {
    QQuickItem* item = nullptr;
    for (QObject* up = parent(); up && !item; up = up->parent()) item = qobject_cast<QQuickItem*>(up);
    _quickDialogs = std::make_unique<QuickFileDialogs>(qmlEngine(this), item ? item->window() : nullptr);
  }
  return *_quickDialogs;
}

ChatMediaScreens& ChatAttachments::_screens() {
  if (_screensOverride) return *_screensOverride;
  if (!_qmlScreens) _qmlScreens = std::make_unique<QmlChatMediaScreens>(*this);
  return *_qmlScreens;
}

void ChatAttachments::answerMedia(int request, const QVariant& result) {
  // mediaAnswered is emitted only if the request accepted the answer.
  if (_requests.answer(request, Answer{result, std::nullopt})) Q_EMIT mediaAnswered(request);
}

void ChatAttachments::failMedia(int request, const QString& error) {
  if (_requests.answer(request, Answer{QVariant(), error})) Q_EMIT mediaAnswered(request);
}

QCoro::Task<ChatAttachments::Answer> ChatAttachments::_awaitAnswer(int request) {
  const std::optional<Answer> answer = co_await _requests.wait(request);
  // A wait that ends without an answer becomes an empty Answer, with no error and an invalid
  // result, which the pages' code treats as closed by the user.
  co_return answer.value_or(Answer{});
}

// Gate for the sheet's options: does nothing while a route runs or the chat is not shown. _busy is
// set before the route is called, because a QCoro task starts running at the call, up to its first
// suspension. Code that awaits a route directly does not pass this gate.
void ChatAttachments::_run(QCoro::Task<void> (ChatAttachments::*route)()) {
  if (_busy || !_shown()) return;
  _busy = true;
  Q_EMIT busyChanged();
  const QPointer<ChatAttachments> self(this);
  QCoro::connect((this->*route)(), this, [self] {
    if (!self) return;
    self->_busy = false;
    Q_EMIT self->busyChanged();
  });
}

void ChatAttachments::openCameraUnified() { _run(&ChatAttachments::runCamera); }
void ChatAttachments::pickMediaFromGallery() { _run(&ChatAttachments::runGallery); }
void ChatAttachments::pickAndSendFile() { _run(&ChatAttachments::runFile); }

void ChatAttachments::startVoiceRecording() {
  if (_shown()) _chat->recorder()->startVoiceRecording(/*locked=*/true);
}

// A check with a side effect: on refusal it shows the notice itself, so callers simply stop. The
// limit is inclusive: 52,428,800 bytes pass and 52,428,801 do not.
bool ChatAttachments::fitsAttachmentLimit(qint64 size) {
  if (size <= kMaxAttachmentBytes) return true;
  _notice(QStringLiteral("Arquivo grande demais (%1). O limite por envio é de %2.")
              .arg(formatBytes(size), formatBytes(kMaxAttachmentBytes)),
          kNoticeMs, /*failure=*/true);
  return false;
}

QCoro::Task<void> ChatAttachments::runCamera() {
  // This object may be destroyed while the coroutine is suspended. After a wait, self has to be
  // tested before any member is touched, which is why it stands first in the condition below,
  // ahead of _shown().
  const QPointer<ChatAttachments> self(this);
  // Taken before the page opens, so it is the caption the page was given, whatever the field holds
  // later.
  const QString typed = _inputText.trimmed();
  bool failed = false;
  try {
    QCoro::Task<std::optional<ChatCapturedMedia>> opening = _screens().openCamera(typed);
    const std::optional<ChatCapturedMedia> captured = co_await opening;
    if (!self || !captured || !_shown()) co_return;
    // The typed text became the caption: it leaves the field even before the size check.
    if (!typed.isEmpty() && !captured->caption.isEmpty()) _clearInput();
    if (!fitsAttachmentLimit(captured->bytes.size())) co_return;
    SendOptions options;
    // An empty caption leaves customCaption unset, so sendAttachment takes the field's current
    // text. The compose routes differ: they pass on even an empty caption.
    if (!captured->caption.isEmpty()) options.customCaption = captured->caption;
    options.isViewOnce = captured->viewOnce;
    options.mediaDurationSeconds = captured->durationSeconds;
    QCoro::Task<void> sending = sendAttachment(captured->name, captured->kind, captured->bytes, options);
    co_await sending;
  } catch (const std::exception&) {
    // C++ does not allow co_await inside a catch handler, so the failure is only noted here and
    // the gallery is started after the block.
    failed = true;
  }
  // No camera, or it failed: the gallery takes over without a notice.
  if (failed && self && _shown()) {
    QCoro::Task<void> gallery = runGallery();
    co_await gallery;
  }
}

// Picks one photo or video, then hands it to the matching compose page. An error is kept until
// after the try block and shown as a notice there; a cancelled dialog ends without one.
QCoro::Task<void> ChatAttachments::runGallery() {
  const QPointer<ChatAttachments> self(this);
  std::optional<QString> error;
  try {
    const QStringList filters{QStringLiteral("Fotos e vídeos (*.jpg *.jpeg *.png *.gif *.webp *.bmp *.heic "
                                             "*.heif *.mp4 *.mov *.m4v *.3gp *.webm *.mkv *.avi)")};
    QCoro::Task<std::optional<QString>> picking = _dialogs().openFileFiltered(kGalleryTitle, filters);
    const std::optional<QString> path = co_await picking;
    if (!self || !path || !_shown()) co_return;
    const QFileInfo info(*path);
    // Checked on the file's size before reading, so that an oversized file is never loaded into
    // memory.
    if (!fitsAttachmentLimit(info.size())) co_return;
    const QByteArray bytes = readWholeFile(*path);
    if (bytes.isEmpty() || !_shown()) co_return;
    QString name = baseName(*path);
    // This name serves the video check and the video route; a picture gets a new name in
    // previewAndSendImage.
    if (name.isEmpty()) name = QStringLiteral("midia_%1").arg(_now());
    const QString mime = QMimeDatabase().mimeTypeForFile(info).name();
    // Either sign is enough: the MIME type found for the file, or the app's own check of the name
    // and bytes.
    if (mime.startsWith(QStringLiteral("video/")) || VideoHelper::isVideoData(name, bytes)) {
      QCoro::Task<void> video = previewAndSendVideo(name, bytes);
      co_await video;
    } else {
      QCoro::Task<void> image = previewAndSendImage(bytes);
      co_await image;
    }
  } catch (const std::exception& e) {
    error = errorText(e);
  }
  if (error && self) _notice(QStringLiteral("Não foi possível abrir a galeria: ") + *error, kNoticeMs, true);
}

QCoro::Task<void> ChatAttachments::runFile() {
  const QPointer<ChatAttachments> self(this);
  std::optional<QString> error;
  try {
    QCoro::Task<std::optional<QString>> picking = _dialogs().openFile(kFileTitle);
    const std::optional<QString> path = co_await picking;
    if (!self || !path || !_shown()) co_return;
    const QFileInfo info(*path);
    // Refuses an oversized file before loading it. The second check, on the bytes really read,
    // covers a path that QFileInfo cannot find and a file that grew in between.
    if (info.exists() && !fitsAttachmentLimit(info.size())) co_return;
    const QByteArray bytes = readWholeFile(*path);
    if (bytes.isEmpty() || !_shown()) co_return;
    if (!fitsAttachmentLimit(bytes.size())) co_return;
    const QString name = baseName(*path);
    // A video chosen as a file still goes through the compose page and is sent as a video, not as
    // a document.
    if (VideoHelper::isVideoData(name, bytes)) {
      QCoro::Task<void> video = previewAndSendVideo(name, bytes);
      co_await video;
    } else {
      // A document travels unchanged unless it is an MP4 that slipped past the video check.
      QCoro::Task<void> sending = sendAttachment(name, QStringLiteral("document"), stripMp4Metadata(bytes), {});
      co_await sending;
    }
  } catch (const std::exception& e) {
    error = errorText(e);
  }
  if (error && self) _notice(QStringLiteral("Não foi possível abrir o arquivo: ") + *error, kNoticeMs, true);
}

QCoro::Task<void> ChatAttachments::previewAndSendImage(QByteArray bytes) {
  const QPointer<ChatAttachments> self(this);
  const QString typed = _inputText.trimmed();
  QCoro::Task<std::optional<ChatComposedMedia>> composing = _screens().composeChatImage(bytes, typed);
  const std::optional<ChatComposedMedia> result = co_await composing;
  if (!self || !result || result->bytes.isEmpty() || !_shown()) co_return;
  // The page returns its own bytes, which can differ in size from the picked file, so the limit is
  // applied to the result.
  if (!fitsAttachmentLimit(result->bytes.size())) co_return;
  if (!typed.isEmpty()) _clearInput();
  SendOptions options;
  // Set even when empty: if the user deleted the caption on the page, sendAttachment must not fall
  // back to the input field.
  options.customCaption = result->caption;
  options.isViewOnce = result->viewOnce;
  QCoro::Task<void> sending =
      sendAttachment(QStringLiteral("foto_%1.jpg").arg(_now()), QStringLiteral("image"), result->bytes, options);
  co_await sending;
}

QCoro::Task<void> ChatAttachments::previewAndSendVideo(QString name, QByteArray bytes) {
  const QPointer<ChatAttachments> self(this);
  // The routes have checked this already, but the method is public and can be called with any
  // bytes.
  if (bytes.isEmpty() || !fitsAttachmentLimit(bytes.size())) co_return;
  // Metadata is stripped before the page gets the video, so the page works on the stripped copy.
  const QByteArray stripped = stripMp4Metadata(bytes);
  const QString typed = _inputText.trimmed();
  QCoro::Task<std::optional<ChatComposedMedia>> composing = _screens().composeChatVideo(typed, name, stripped);
  const std::optional<ChatComposedMedia> result = co_await composing;
  if (!self || !result || !_shown()) co_return;
  if (!typed.isEmpty()) _clearInput();
  // A name made only of spaces counts as empty and is replaced by one built from the clock.
  const QString trimmed = name.trimmed();
  SendOptions options;
  options.customCaption = result->caption;
  options.isViewOnce = result->viewOnce;
  options.mediaDurationSeconds = result->durationSeconds;
  QCoro::Task<void> sending =
      sendAttachment(trimmed.isEmpty() ? QStringLiteral("video_%1.mp4").arg(_now()) : trimmed,
                     QStringLiteral("video"), result->bytes, options);
  co_await sending;
}

QCoro::Task<void> ChatAttachments::sendAttachment(QString name, QString type, QByteArray bytes,
                                                  SendOptions options) {
  // Keeps the chat the send began with: _chat may point to another one by the time an upload ends.
  const QPointer<ChatViewModel> chat = _chat;
  if (!chat || !chat->isShown()) co_return;
  ChatOutgoing draft;
  // An empty custom caption is still a value and wins over the input field; only an unset one lets
  // the field's text in.
  draft.text = options.customCaption.value_or(_inputText);
  draft.attachmentType = type;
  draft.attachmentName = name;
  draft.mediaBytes = bytes;
  draft.isViewOnce = options.isViewOnce;
  draft.mediaDurationSeconds = options.mediaDurationSeconds;
  const bool customCaption = options.customCaption.has_value();
  // The boundary is inclusive: 614,400 bytes travel inside the message, one byte more is uploaded.
  // The field is emptied only if its text was used and the chat accepted the message, so a refused
  // send keeps what was typed.
  if (bytes.size() <= kInlineAttachmentBytes) {
    if (chat->sendMessage(draft, customCaption) && !customCaption) _clearInput();
    co_return;
  }

  // The notices of the upload go where they would have gone when it began, even if the chat
  // has been left by the time it ends.
  const NoticeSink notice = _noticeSink;
  const QPointer<ChatAttachments> self(this);
  // Compared again after the upload, because the same view model may show another conversation by
  // then. The shared pointer below keeps the account alive meanwhile.
  const QString conversationKey = chat->conversationKey();
  const std::shared_ptr<ChatAccount> account = chat->source() ? chat->source()->account() : nullptr;
  // What the chat would add when sending now, for a send that has to happen without it.
  const QPointer<QObject> security = chat->security();
  // A copy for sending without the chat. The reply is recorded now, before the wait, since the
  // chat may no longer hold it afterwards.
  ChatOutgoing detached = draft;
  if (!chat->replyingToId().isEmpty()) {
    detached.replyToId = chat->replyingToId();
    detached.replyToSender = chat->replyingSender();
    detached.replyToText = chat->replyingText();
  }

  _setUploading(true, name + QStringLiteral(" · ") + formatBytes(bytes.size()));
  std::optional<QString> failure;
  try {
    // Thrown inside the try block so that it takes the common failure path, which closes the
    // dialog and shows the notice.
    if (!account) throw std::runtime_error("Conta ainda não carregada");
    // The callback holds the QPointer, not this, so progress can still arrive after this object is
    // gone.
    QCoro::Task<BlobRef> uploading = account->uploadLargeAttachment(bytes, [self](double fraction) {
      if (self) self->_setProgress(fraction);
    });
    const BlobRef ref = co_await uploading;
    if (self) self->_setUploading(false);
    draft.blob = ref;
    if (chat && chat->isShown() && chat->conversationKey() == conversationKey) {
      if (chat->sendMessage(draft, customCaption) && !customCaption && self) self->_clearInput();
      co_return;
    }
    // The chat is gone (another chat took its place, or the user left it): the file is already
    // on the relay, so it still goes out through the account that uploaded it, unless that
    // account's service has shut down meanwhile.
    if (!account->isLive()) co_return;
    detached.blob = ref;
    // The timer is read now, not when the upload began, so a change made meanwhile applies. A
    // value below one second leaves the message without expiry.
    if (const auto* timer = qobject_cast<SecurityService*>(security.data())) {
      const qint64 seconds = brindamel::seconds(timer->disappearingTimer());
      if (seconds >= 1) detached.expiresInSeconds = seconds;
    }
    detached.text = detached.text.trimmed();
    account->send(conversationKey, detached);
    co_return;
  } catch (const BlobUnavailable& e) {
    // Handlers are tried in order, so this one must stay ahead of the general one to add the hint
    // about the inline limit.
    failure = e.message() + QStringLiteral(". Por enquanto, só anexos de até %1.").arg(formatBytes(kInlineAttachmentBytes));
  } catch (const std::exception& e) {
    failure = QStringLiteral("Não foi possível enviar o arquivo: ") + errorText(e);
  }
  // A finished upload has already closed the dialog; this closes it after a failure. The notice
  // uses the copied sink and so appears even when this object no longer exists.
  if (self) self->_setUploading(false);
  if (failure && notice) notice(*failure, kUploadNoticeMs, /*failure=*/true);
}

}  // namespace brindamel
