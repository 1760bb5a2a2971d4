// ChatViewModel: the chat screen's decisions for one conversation: the header by the kind of
// chat, the visible messages and what is new among them, the unread divider captured at opening,
// sending, editing and replying, and the voice notes' recorder and playback.
#pragma once

#include "screens/Chat/chat_message_list_model.h"
#include "screens/Chat/chat_selection.h"
#include "screens/Chat/chat_source.h"
#include "screens/Chat/chat_voice_host.h"
#include "screens/Chat/chat_voice_playback.h"
#include "screens/Chat/chat_voice_recorder.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QSet>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace brindamel {

class ChatViewModel : public QObject, public QQmlParserStatus, public ChatVoiceHost {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(brindamel::ChatSource* source READ source WRITE setSource NOTIFY sourceChanged)
  // The root view's SecurityService (the default disappearing timer); may be null.
  Q_PROPERTY(QObject* security READ security WRITE setSecurity NOTIFY sourceChanged)
  Q_PROPERTY(QString conversationKey READ conversationKey WRITE setConversationKey NOTIFY
                 conversationKeyChanged)
  // The name shown until the conversation is known.
  Q_PROPERTY(QString fallbackName READ fallbackName WRITE setFallbackName NOTIFY stateChanged)
  // The width the parent layout gives the screen (compact below 560 px).
  Q_PROPERTY(double width READ width WRITE setWidth NOTIFY stateChanged)
  Q_PROPERTY(brindamel::ChatMessageListModel* messages READ messages CONSTANT)
  Q_PROPERTY(brindamel::ChatVoiceRecorder* recorder READ recorder CONSTANT)
  Q_PROPERTY(brindamel::ChatVoicePlayback* playback READ playback CONSTANT)
  Q_PROPERTY(brindamel::ChatSelection* selection READ selection CONSTANT)

  // Header.
  Q_PROPERTY(QString kind READ kind NOTIFY stateChanged)  // "saved", "group", "request", "direct"
  Q_PROPERTY(QString title READ title NOTIFY stateChanged)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY stateChanged)
  Q_PROPERTY(bool subtitleGreen READ subtitleGreen NOTIFY stateChanged)
  Q_PROPERTY(QString avatarImage READ avatarImage NOTIFY stateChanged)  // base64, or empty
  Q_PROPERTY(bool compact READ compact NOTIFY stateChanged)
  Q_PROPERTY(bool canCall READ canCall NOTIFY stateChanged)
  Q_PROPERTY(bool showVoiceRoom READ showVoiceRoom NOTIFY stateChanged)
  Q_PROPERTY(bool timerActive READ timerActive NOTIFY stateChanged)
  Q_PROPERTY(bool muted READ muted NOTIFY stateChanged)
  Q_PROPERTY(bool showMenu READ showMenu NOTIFY stateChanged)
  Q_PROPERTY(QString peer READ peer NOTIFY stateChanged)
  Q_PROPERTY(QString groupId READ groupId NOTIFY stateChanged)  // "" unless a group chat with one

  // Body and bottom bar.
  Q_PROPERTY(bool showSaveContactBar READ showSaveContactBar NOTIFY stateChanged)
  Q_PROPERTY(bool hasMessages READ hasMessages NOTIFY stateChanged)
  Q_PROPERTY(QString bottomBar READ bottomBar NOTIFY stateChanged)  // "kicked", "blocked", "request", "input"
  Q_PROPERTY(bool isGroup READ isGroup NOTIFY stateChanged)
  Q_PROPERTY(bool hidesMedia READ hidesMedia NOTIFY stateChanged)
  Q_PROPERTY(int unreadCount READ unreadCount NOTIFY unreadChanged)
  Q_PROPERTY(QString firstUnreadId READ firstUnreadId NOTIFY unreadChanged)
  Q_PROPERTY(bool showJumpDown READ showJumpDown NOTIFY scrollStateChanged)
  Q_PROPERTY(QString jumpBadge READ jumpBadge NOTIFY scrollStateChanged)  // "", "3", "99+"

  // Details: the host opens them itself (the wide layout), or the chat's own side panel shows
  // them while the window is wide enough, or a page is pushed.
  Q_PROPERTY(bool hostOpensTargets READ hostOpensTargets WRITE setHostOpensTargets NOTIFY sidePanelChanged)
  Q_PROPERTY(double windowWidth READ windowWidth WRITE setWindowWidth NOTIFY sidePanelChanged)
  Q_PROPERTY(QString sidePanelType READ sidePanelType NOTIFY sidePanelChanged)  // "", "contact", "group"
  Q_PROPERTY(QString sidePanelId READ sidePanelId NOTIFY sidePanelChanged)
  Q_PROPERTY(QString sidePanelName READ sidePanelName NOTIFY sidePanelChanged)
  Q_PROPERTY(bool sidePanelShown READ sidePanelShown NOTIFY sidePanelChanged)
  // What a tap on the title opens, and its tooltip ("" for the saved-messages chat).
  Q_PROPERTY(QString titleTooltip READ titleTooltip NOTIFY stateChanged)

  // Reply and edit.
  Q_PROPERTY(QString replyingToId READ replyingToId NOTIFY composeChanged)
  Q_PROPERTY(QString replyingSender READ replyingSender NOTIFY composeChanged)
  // The reply banner's title ("Você" for one's own message, the contact's name first) and the
  // account whose colour marks it; the sender name sent with the reply is `replyingSender`.
  Q_PROPERTY(QString replyingTitle READ replyingTitle NOTIFY composeChanged)
  Q_PROPERTY(QString replyingSenderId READ replyingSenderId NOTIFY composeChanged)
  Q_PROPERTY(QString replyingText READ replyingText NOTIFY composeChanged)
  Q_PROPERTY(QString editingMessageId READ editingMessageId NOTIFY composeChanged)
  Q_PROPERTY(QString editingText READ editingText NOTIFY composeChanged)

 public:
  static constexpr double kCompactWidth = 560;
  static constexpr double kSidePanelWindowWidth = 840;

  explicit ChatViewModel(QObject* parent = nullptr);
  // For tests: the account, audio and time given; `now` gives local wall time.
  ChatViewModel(ChatSource* source, CallAudioService& audio, AudioClock& clock,
                std::function<QDateTime()> now, QObject* parent = nullptr);
  ~ChatViewModel() override;
  // The sound service and clock that chats made from QML use from now on (null for the
  // process-wide ones). For tests that drive a screen with a virtual microphone.
  static void useAudioForTesting(CallAudioService* audio, AudioClock* clock);

  ChatSource* source() const { return _source.data(); }
  void setSource(ChatSource* source);
  QObject* security() const { return _security.data(); }
  void setSecurity(QObject* security);
  QString conversationKey() const { return _key; }
  void setConversationKey(const QString& key);
  QString fallbackName() const { return _fallbackName; }
  void setFallbackName(const QString& name);
  double width() const { return _width; }
  void setWidth(double width);
  ChatMessageListModel* messages() { return &_messages; }
  ChatVoiceRecorder* recorder() { return _recorder.get(); }
  ChatVoicePlayback* playback() { return _playback.get(); }
  ChatSelection* selection() { return &_selection; }
  const ChatMessageListModel* messages() const { return &_messages; }
  // The group of a group chat, when its record exists.
  std::optional<Group> currentGroup() const;
  QDateTime now() const { return _nowFn(); }
  // Back is refused while something is selected: it clears the selection instead. True when
  // the screen may close.
  Q_INVOKABLE bool back();

  QString kind() const { return _kind; }
  QString title() const { return _title; }
  QString subtitle() const { return _subtitle; }
  bool subtitleGreen() const { return _subtitleGreen; }
  QString avatarImage() const { return _avatarImage; }
  bool compact() const { return _width < kCompactWidth; }
  bool canCall() const { return _canCall; }
  bool showVoiceRoom() const { return _isGroup && !_kicked; }
  bool timerActive() const { return _timerSeconds > 0; }
  bool muted() const { return _muted; }
  bool showMenu() const { return compact() || _kind != QStringLiteral("saved"); }
  QString peer() const { return _peer; }
  QString groupId() const { return _groupId; }
  bool showSaveContactBar() const { return _showSaveContactBar; }
  bool hasMessages() const { return _messages.rowCount() > 0; }
  QString bottomBar() const { return _bottomBar; }
  bool isGroup() const { return _isGroup; }
  bool hidesMedia() const { return _isRequest; }
  int unreadCount() const { return _unreadCount; }
  QString firstUnreadId() const { return _firstUnreadId.value_or(QString()); }
  bool showJumpDown() const { return _showJumpDown; }
  QString jumpBadge() const;
  bool hostOpensTargets() const { return _hostOpensTargets; }
  void setHostOpensTargets(bool value);
  double windowWidth() const { return _windowWidth; }
  void setWindowWidth(double width);
  QString sidePanelType() const { return _sidePanel ? _sidePanel->type : QString(); }
  QString sidePanelId() const { return _sidePanel ? _sidePanel->id : QString(); }
  QString sidePanelName() const { return _sidePanel ? _sidePanel->name : QString(); }
  bool sidePanelShown() const {
    return _sidePanel && !_hostOpensTargets && _windowWidth >= kSidePanelWindowWidth;
  }
  QString titleTooltip() const;
  QString replyingToId() const { return _replyingTo ? _replyingTo->id : QString(); }
  QString replyingSender() const;
  QString replyingTitle() const;
  QString replyingSenderId() const { return _replyingTo ? _replyingTo->senderId : QString(); }
  QString replyingText() const { return _replyingTo ? _replyingTo->previewText() : QString(); }
  QString editingMessageId() const { return _editing ? _editing->id : QString(); }
  QString editingText() const { return _editing ? _editing->content : QString(); }

  // The screen has shown its first frame: presence, visible conversation, read, poll.
  Q_INVOKABLE void opened();
  // Runs opened() once the event loop has shown the screen, after firstFrameShown(), unless the
  // screen went first: closed, destroyed, or its QML context gone with the application rebuilt
  // under it (the screen's own script would then run through a dead context).
  Q_INVOKABLE void openAfterFirstFrame();
  // The screen is going: nothing after a wait may touch it any more.
  Q_INVOKABLE void closed();
  // Sends the text (trimmed) as a new message, a reply, or the edit of the message being edited.
  // True when something was sent or edited (the field is then cleared).
  Q_INVOKABLE bool send(const QString& text);
  Q_INVOKABLE void startReply(const QString& messageId);
  Q_INVOKABLE void cancelReply();
  Q_INVOKABLE void startEdit(const QString& messageId);
  Q_INVOKABLE void cancelEdit();
  Q_INVOKABLE void toggleMuted();
  // Opens contact ("contact", account key, name) or group ("group", group id) details. Answers
  // where they go: "host" (the screen hands them to its host), "panel" (the side panel toggled),
  // or "page" (the screen pushes a details page).
  Q_INVOKABLE QString openTarget(const QString& type, const QString& id, const QString& name = {});
  // The title's target: the group of a group chat, else the peer's contact; "" when none.
  Q_INVOKABLE QString openTitleTarget();
  // A sender of the list: nothing for "system" or the user's own account.
  Q_INVOKABLE QString openMemberDetails(const QString& accountKey, const QString& name);
  // The saved picture of a sender's contact (base64), "" when none.
  Q_INVOKABLE QString contactAvatar(const QString& accountKey) const;
  Q_INVOKABLE void closeSidePanel();
  // The list moved: its offset from the newest end and its distance to the oldest end, in px.
  Q_INVOKABLE void listScrolled(double offset, double distanceToOldestEnd);
  Q_INVOKABLE void jumpedToBottom();
  // Voice notes by message id.
  Q_INVOKABLE QList<double> waveformFor(const QString& messageId);
  Q_INVOKABLE void togglePlayVoice(const QString& messageId);
  Q_INVOKABLE void seekVoice(const QString& messageId, double from);
  Q_INVOKABLE void cycleVoiceSpeed(const QString& messageId);

  // Made from QML, the properties arrive one by one: the chat is built once while they do.
  void classBegin() override;
  void componentComplete() override;

  // ChatVoiceHost.
  bool isShown() const override { return !_closed; }
  QCoro::Task<std::optional<QByteArray>> loadMedia(Message message) override;
  QCoro::Task<void> sendInline(QString caption, QByteArray note, qint64 seconds) override;
  QCoro::Task<void> sendAttachment(QString name, QString type, QByteArray bytes,
                                   std::optional<qint64> durationSeconds) override;
  void showNotice(QString text, std::chrono::milliseconds duration) override;
  void haptic(HapticKind) override {}

  // The chat's attachment sender (inline or uploaded with the progress dialog), when the screen
  // has one; voice notes too large to travel inline go through it.
  std::function<QCoro::Task<void>(QString name, QString type, QByteArray bytes,
                                  std::optional<qint64> durationSeconds)>
      attachmentSender;

  // Sends with the Part's `_sendMessage` options; false when nothing was sent.
  bool sendMessage(const ChatOutgoing& draft, bool customCaption);

 Q_SIGNALS:
  void sourceChanged();
  void conversationKeyChanged();
  void stateChanged();
  void unreadChanged();
  void scrollStateChanged();
  void composeChanged();
  void sidePanelChanged();
  // A short notice at the bottom of the window.
  void notice(const QString& text, int durationMs, bool failure);
  // New messages arrived while the list was near the newest end; or a send asks for it.
  void scrollToNewestRequested(bool animate);
  // The unread divider should be brought into view.
  void scrollToUnreadRequested();
  // The input field should take the focus.
  void focusInputRequested();
  // The screen's first frame is shown; the screen fills in what it reads from its parents.
  void firstFrameShown();

 private:
  // A change notice: rebuilt unless it touched only what this chat does not show.
  void _onSourceChanged();
  void _rebuild();
  void _rebuildOnce();
  bool _holdWhileCompleting();
  // The list has been built for the current properties at least once.
  bool _built() const { return !_completing || _builtWhileCompleting; }
  void _captureUnread();
  QString _senderName(const Message& message) const;
  QString _replySenderName(const Message& message) const;
  QString _carriedReplySenderName(const Message& message) const;
  const Message* _find(const QString& messageId) const;
  QDateTime _now() const { return _nowFn(); }

  QPointer<ChatSource> _source;
  QMetaObject::Connection _sourceConnection;
  QPointer<QObject> _security;
  QString _key;
  QString _fallbackName;
  double _width = 800;
  bool _closed = false;
  // The screen has run its opening steps: a later change of conversation runs them again.
  bool _opened = false;
  // Between classBegin and componentComplete: one build, then the setters only record.
  bool _completing = false;
  bool _builtWhileCompleting = false;
  bool _changedWhileCompleting = false;
  bool _rebuilding = false;
  bool _rebuildAgain = false;
  std::function<QDateTime()> _nowFn;

  ChatMessageListModel _messages;
  ChatSelection _selection{*this};
  std::unique_ptr<ChatVoicePlayback> _playback;
  std::unique_ptr<ChatVoiceRecorder> _recorder;

  QString _kind;
  QString _title;
  QString _subtitle;
  bool _subtitleGreen = false;
  QString _avatarImage;
  QString _peer;
  QString _groupId;
  bool _isGroup = false;
  bool _kicked = false;
  bool _isRequest = false;
  bool _isBlocked = false;
  bool _muted = false;
  bool _canCall = false;
  bool _showSaveContactBar = false;
  QString _bottomBar = QStringLiteral("input");
  qint64 _timerSeconds = 0;

  // The entries of the last build and where they point: a notice that only changes messages in
  // place or adds them after the newest reuses them instead of walking the whole conversation.
  std::vector<ChatListEntry> _visible;
  const Conversation* _visibleOf = nullptr;
  const Message* _visibleSlots = nullptr;
  size_t _visibleMessageCount = 0;
  bool _extendVisible(const Conversation& conversation, bool& unreadIncoming);
  // Every id the list has seen since the first build; asked only for the rows the list makes.
  QSet<QString> _knownMessageIds;
  QSet<QString> _freshMessageIds;
  bool _knownSeeded = false;
  // The time of the oldest message the list has shown: anything older is history, not news.
  std::optional<TimePoint> _oldestKnown;
  std::optional<QString> _firstUnreadId;
  int _unreadCount = 0;
  bool _showJumpDown = false;
  int _newWhileAway = 0;
  double _offset = 0;
  std::optional<Message> _replyingTo;
  std::optional<Message> _editing;

  struct Target {
    QString type;
    QString id;
    QString name;
  };
  std::optional<Target> _sidePanel;
  bool _hostOpensTargets = false;
  double _windowWidth = 0;
};

}  // namespace brindamel
