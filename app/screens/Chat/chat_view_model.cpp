#include "screens/Chat/chat_view_model.h"

#include "models/shown_name.h"
#include "services/security_service.h"
#include "utils/voice_codec.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QTimer>

#include <cstdint>

namespace brindamel {

namespace {

using namespace std::chrono_literals;

const QString kSystemSender = QStringLiteral("system");
const QString kUnknownSender = QStringLiteral("Contato");

CallAudioService* testAudio = nullptr;
AudioClock* testClock = nullptr;

AudioClock& chatClock() {
  if (testClock) return *testClock;
  static AudioClock* const clock = makeSteadyAudioClock().release();
  return *clock;
}

CallAudioService& chatAudio() { return testAudio ? *testAudio : CallAudioService::instance(); }

}  // namespace

ChatViewModel::ChatViewModel(QObject* parent)
    : ChatViewModel(nullptr, chatAudio(), chatClock(),
                    [] { return QDateTime::currentDateTime(); }, parent) {}

ChatViewModel::ChatViewModel(ChatSource* source, CallAudioService& audio, AudioClock& clock,
                             std::function<QDateTime()> now, QObject* parent)
    : QObject(parent), _nowFn(std::move(now)) {
  _playback = std::make_unique<ChatVoicePlayback>(*this, audio);
  _recorder = std::make_unique<ChatVoiceRecorder>(*this, audio, clock, _playback.get());
  setSource(source);
}

void ChatViewModel::useAudioForTesting(CallAudioService* audio, AudioClock* clock) {
  testAudio = audio;
  testClock = clock;
}

ChatViewModel::~ChatViewModel() {
  closed();
  // The recorder stops the playback: it goes first.
  _recorder.reset();
  _playback.reset();
}

void ChatViewModel::setSource(ChatSource* source) {
  if (source == _source.data()) return;
  disconnect(_sourceConnection);
  _source = source;
  if (source) _sourceConnection = connect(source, &ChatSource::changed, this, &ChatViewModel::_onSourceChanged);
  Q_EMIT sourceChanged();
  _captureUnread();
  _rebuild();
}

void ChatViewModel::setSecurity(QObject* security) {
  if (security == _security.data()) return;
  if (_security) disconnect(_security, nullptr, this, nullptr);
  _security = security;
  if (auto* service = qobject_cast<SecurityService*>(security)) {
    connect(service, &SecurityService::changed, this, &ChatViewModel::_rebuild);
  }
  Q_EMIT sourceChanged();
  _rebuild();
}

void ChatViewModel::setConversationKey(const QString& key) {
  if (key == _key) return;
  const QString previous = _key;
  _playback->stop();
  // A note recorded for one chat never goes to another.
  if (_recorder->isRecording()) _recorder->cancelVoiceRecording();
  _selection.clear();
  _replyingTo.reset();
  _editing.reset();
  _knownMessageIds.clear();
  _freshMessageIds.clear();
  _knownSeeded = false;
  _oldestKnown.reset();
  _showJumpDown = false;
  _newWhileAway = 0;
  if (!previous.isEmpty() && _source && !_closed) _source->closed(previous);
  _key = key;
  Q_EMIT conversationKeyChanged();
  Q_EMIT composeChanged();
  Q_EMIT scrollStateChanged();
  _captureUnread();
  _rebuild();
  // A screen already open runs the opening steps again for the chat it now shows.
  if (_opened && !_closed) {
    QTimer::singleShot(0, this, [this, key] {
      if (!_closed && _key == key) opened();
    });
  }
}

void ChatViewModel::setFallbackName(const QString& name) {
  if (name == _fallbackName) return;
  _fallbackName = name;
  if (!_built()) return;
  // Only the title reads it.
  const Conversation* conversation = _source ? _source->conversationRef(_key) : nullptr;
  const QString title = conversation && !conversation->name.isEmpty() ? conversation->name : _fallbackName;
  if (title == _title) return;
  _title = title;
  Q_EMIT stateChanged();
}

void ChatViewModel::setWidth(double width) {
  if (width == _width) return;
  const bool wasCompact = compact();
  _width = width;
  if (wasCompact != compact()) Q_EMIT stateChanged();
}

void ChatViewModel::classBegin() { _completing = true; }

void ChatViewModel::componentComplete() {
  _completing = false;
  const bool again = !_builtWhileCompleting || _changedWhileCompleting;
  _builtWhileCompleting = false;
  _changedWhileCompleting = false;
  if (!again) return;
  _captureUnread();
  _rebuild();
}

// Made from QML, the chat is built once the account and the conversation are both known: the
// screen's list, completed before this object, then finds its rows as it lays out its first
// frame. Any property but the fallback name set after that build is applied on completion.
bool ChatViewModel::_holdWhileCompleting() {
  if (!_completing) return false;
  if (_builtWhileCompleting || !_source || _key.isEmpty()) {
    _changedWhileCompleting = _changedWhileCompleting || _builtWhileCompleting;
    return true;
  }
  return false;
}

void ChatViewModel::_captureUnread() {
  if (_holdWhileCompleting()) return;
  _firstUnreadId.reset();
  _unreadCount = 0;
  const Conversation* conversation = _source ? _source->conversationRef(_key) : nullptr;
  if (conversation) {
    const TimePoint now = fromQDateTime(_now());
    for (const Message& message : conversation->messages) {
      if (message.isMine || message.status == MessageStatus::read || message.isExpired(now) ||
          message.senderId == kSystemSender) {
        continue;
      }
      if (!_firstUnreadId) _firstUnreadId = message.id;
      ++_unreadCount;
    }
  }
  Q_EMIT unreadChanged();
}

void ChatViewModel::_onSourceChanged() {
  if (_source && !_key.isEmpty()) {
    const ServiceChange& change = _source->lastChange();
    // Another conversation's messages, or another account seen: nothing here changed.
    const bool elsewhere = !change.everything && !change.contacts && !change.groups && !change.settings &&
                           !change.presence && !change.calls && !change.conversations.contains(_key) &&
                           !change.seen.contains(_peer);
    if (elsewhere) return;
  }
  _rebuild();
}

void ChatViewModel::_rebuild() {
  if (_holdWhileCompleting()) return;
  if (_completing) _builtWhileCompleting = true;
  // A change notice that comes while the list applies the last one (a row's delegate asking the
  // account for something) waits for it: the list's entries point into the conversation it read.
  if (_rebuilding) {
    _rebuildAgain = true;
    return;
  }
  _rebuilding = true;
  do {
    _rebuildAgain = false;
    _rebuildOnce();
  } while (_rebuildAgain);
  _rebuilding = false;
}

void ChatViewModel::_rebuildOnce() {
  const QDateTime now = _now();
  // Read in place: nothing below keeps it past this call, and no change notice comes in between.
  const Conversation* conversation = _source ? _source->conversationRef(_key) : nullptr;
  const bool isSaved = _key == QStringView(kSavedMessagesId);
  std::optional<Group> group;
  if (conversation && conversation->isGroup && conversation->groupId && _source) {
    group = _source->group(*conversation->groupId);
  }
  _isGroup = conversation ? conversation->isGroup : _key.startsWith(QStringLiteral("group_"));
  _kicked = false;
  if (group.has_value()) _kicked = group.value().isKicked;
  _peer = conversation ? conversation->peer : _key;
  _groupId = conversation && conversation->isGroup ? conversation->groupId.value_or(QString()) : QString();
  const bool oneToOne = !isSaved && !_isGroup;
  const std::optional<Contact> contact =
      oneToOne && _source ? _source->contact(_peer) : std::nullopt;
  _isRequest = oneToOne && _source && _source->isMessageRequest(_key);
  _isBlocked = oneToOne && _source && _source->isBlocked(_key);
  _muted = _source && _source->isMuted(_key);
  const bool peerOnline = oneToOne && _source && _source->isPeerOnline(_peer);
  if (auto* security = qobject_cast<SecurityService*>(_security.data())) {
    _timerSeconds = seconds(security->disappearingTimer());
  } else {
    _timerSeconds = 0;
  }

  _title = conversation && !conversation->name.isEmpty() ? conversation->name : _fallbackName;
  _avatarImage = conversation ? conversation->avatarBase64.value_or(QString()) : QString();
  if (isSaved) {
    _kind = QStringLiteral("saved");
    _subtitle = QStringLiteral("Só você vê · seus aparelhos");
    _subtitleGreen = true;
  } else if (_isGroup) {
    _kind = QStringLiteral("group");
    int online = 0;
    const int members = group ? static_cast<int>(group->memberPubkeys.size()) : 0;
    if (group && _source) {
      for (const QString& member : group->memberPubkeys) online += _source->isPeerOnline(member) ? 1 : 0;
    }
    _subtitle = (members == 1 ? QStringLiteral("1 membro • %1") : QStringLiteral("%1 membros • %2").arg(members))
                    .arg(online == 0 ? QStringLiteral("offline") : QStringLiteral("%1 online").arg(online));
    _subtitleGreen = online > 0;
    if (group && group->imageBase64) _avatarImage = *group->imageBase64;
  } else if (_isRequest) {
    _kind = QStringLiteral("request");
    _subtitle = QStringLiteral("Não está nos seus contatos");
    _subtitleGreen = peerOnline;
  } else {
    _kind = QStringLiteral("direct");
    const std::optional<QString> secondary = contact ? contact->secondaryName() : std::nullopt;
    const QString suffix = secondary ? QStringLiteral("~ %1 · ").arg(*secondary) : QString();
    _subtitle = suffix + (peerOnline ? QStringLiteral("Online") : QStringLiteral("Offline"));
    _subtitleGreen = peerOnline;
  }
  _canCall = oneToOne && contact && !_isBlocked;
  _showSaveContactBar = oneToOne && !contact && !_isRequest && !_isBlocked && !_peer.isEmpty();
  if (_kicked) {
    _bottomBar = QStringLiteral("kicked");
  } else if (_isBlocked) {
    _bottomBar = QStringLiteral("blocked");
  } else if (_isRequest) {
    _bottomBar = QStringLiteral("request");
  } else {
    _bottomBar = QStringLiteral("input");
  }

  // The visible messages and what is new among them.
  std::vector<ChatListEntry>& visible = _visible;
  bool anyNew = false;
  bool unreadIncoming = false;
  const bool extended = conversation && _extendVisible(*conversation, unreadIncoming);
  if (!extended) visible.clear();
  if (conversation && !extended) {
    const TimePoint nowPoint = fromQDateTime(now);
    visible.reserve(conversation->messages.size());
    const QString ownName = _source ? _source->username() : QString();
    // A sender's contact is looked up once per rebuild, not once per message; a run of one
    // sender's messages reuses the name of the run's first.
    QHash<QString, QString> contactNames;
    const ChatListEntry* previous = nullptr;
    for (const Message& message : conversation->messages) {
      if (message.isExpired(nowPoint)) continue;
      if (!message.isMine && message.status != MessageStatus::read) unreadIncoming = true;
      QString name;
      if (message.isMine) {
        name = ownName;
      } else if (!_source) {
        name = _senderName(message);
      } else if (previous && !previous->message->isMine && previous->message->senderId == message.senderId &&
                 previous->message->senderDisplayName == message.senderDisplayName) {
        name = previous->senderName;
      } else {
        auto known = contactNames.constFind(message.senderId);
        if (known == contactNames.cend()) {
          const std::optional<Contact> contact = _source->contact(message.senderId);
          known = contactNames.insert(message.senderId, contact ? contact->displayName() : QString());
        }
        name = known->isEmpty()
                   ? shownPersonName(std::nullopt, message.senderDisplayName.value_or(QString()), kUnknownSender,
                                     message.senderId)
                   : *known;
      }
      visible.push_back({&message, std::move(name)});
      previous = &visible.back();
    }
    _visibleOf = conversation;
    _visibleSlots = conversation->messages.data();
    _visibleMessageCount = conversation->messages.size();
    if (!_knownSeeded) {
      _knownMessageIds.reserve(static_cast<qsizetype>(visible.size()));
      for (const ChatListEntry& entry : visible) _knownMessageIds.insert(entry.message->id);
    }
  }
  if (!conversation) _visibleOf = nullptr;
  const bool firstBuild = !_knownSeeded;
  _knownSeeded = _knownSeeded || conversation != nullptr;
  ChatListChange change;
  if (conversation && _source) change.changedIds = _source->changedMessageIds(_key);
  // Every row the list keeps is known: only the rows it makes can be new. The first build's are
  // all known already.
  const auto isFresh = [&](const Message& message) {
    if (firstBuild) return false;
    if (_freshMessageIds.contains(message.id)) return true;
    if (_knownMessageIds.contains(message.id)) return false;
    _knownMessageIds.insert(message.id);
    // Older history loaded as the list nears its oldest end did not arrive now: it neither plays
    // an entrance nor counts as new while the user is scrolled away.
    if (_oldestKnown && message.timestamp < *_oldestKnown) return false;
    _freshMessageIds.insert(message.id);
    anyNew = true;
    return true;
  };
  // Read before the list applies: a view answering its signals may change the account's messages.
  const std::optional<TimePoint> oldestShown =
      visible.empty() ? std::nullopt : std::optional<TimePoint>(visible.front().message->timestamp);
  _messages.applyAsking(visible, isFresh, _firstUnreadId, now, change);
  if (oldestShown && (!_oldestKnown || *oldestShown < *_oldestKnown)) _oldestKnown = oldestShown;
  Q_EMIT stateChanged();
  _selection.messagesChanged();

  if (firstBuild) return;
  if (unreadIncoming && _source && _source->isForeground() && !_closed) {
    QTimer::singleShot(0, this, [this] {
      if (!_closed && _source) _source->markRead(_key);
    });
  }
  if (anyNew) {
    if (_offset > 160) {
      ++_newWhileAway;
      Q_EMIT scrollStateChanged();
    } else {
      Q_EMIT scrollToNewestRequested(/*animate=*/true);
    }
  }
}

// A notice that names, for this conversation, only messages changed in place and messages added
// before the oldest (an older page) or after the newest keeps every other message in its order:
// the last build's entries stand, moved to where the messages now are, and only the added
// messages get one. Anything else is a full build.
bool ChatViewModel::_extendVisible(const Conversation& conversation, bool& unreadIncoming) {
  const std::vector<Message>& messages = conversation.messages;
  if (!_source || !_knownSeeded || &conversation != _visibleOf || messages.size() < _visibleMessageCount) {
    return false;
  }
  const ServiceChange& change = _source->lastChange();
  if (change.everything || change.contacts || change.groups || change.settings) return false;
  const auto touch = change.conversations.constFind(_key);
  const size_t added = messages.size() - _visibleMessageCount;
  size_t before = 0;
  if (touch == change.conversations.cend()) {
    if (added != 0) return false;
  } else {
    if (touch->conversation || touch->allMessages || !touch->removed.isEmpty()) return false;
    if (added != static_cast<size_t>(touch->inserted.size())) return false;
    while (before < added && touch->inserted.contains(messages[before].id)) ++before;
    for (size_t i = _visibleMessageCount + before; i < messages.size(); ++i) {
      if (!touch->inserted.contains(messages[i].id)) return false;
    }
  }
  // The kept messages keep their order: entry k's message is now `before` places further on.
  if (messages.data() != _visibleSlots || before != 0) {
    const auto oldBase = reinterpret_cast<std::uintptr_t>(_visibleSlots);
    for (ChatListEntry& entry : _visible) {
      const auto index = (reinterpret_cast<std::uintptr_t>(entry.message) - oldBase) / sizeof(Message);
      entry.message = &messages[index + before];
    }
  }
  const TimePoint now = fromQDateTime(_now());
  const auto entriesOf = [&](size_t from, size_t to) {
    std::vector<ChatListEntry> made;
    for (size_t i = from; i < to; ++i) {
      const Message& message = messages[i];
      if (message.isExpired(now)) continue;
      if (!message.isMine && message.status != MessageStatus::read) unreadIncoming = true;
      made.push_back({&message, _senderName(message)});
    }
    return made;
  };
  std::vector<ChatListEntry> older = entriesOf(0, before);
  std::vector<ChatListEntry> newer = entriesOf(_visibleMessageCount + before, messages.size());
  _visible.insert(_visible.begin(), std::make_move_iterator(older.begin()), std::make_move_iterator(older.end()));
  _visible.insert(_visible.end(), std::make_move_iterator(newer.begin()), std::make_move_iterator(newer.end()));
  _visibleSlots = messages.data();
  _visibleMessageCount = messages.size();
  return true;
}

QString ChatViewModel::_senderName(const Message& message) const {
  if (message.isMine) return _source ? _source->username() : QString();
  const std::optional<Contact> contact = _source ? _source->contact(message.senderId) : std::nullopt;
  return shownPersonName(contact, message.senderDisplayName.value_or(QString()), kUnknownSender, message.senderId);
}

QString ChatViewModel::_replySenderName(const Message& message) const {
  // The quote names the sender as the chat does, never by a name a stranger gave itself unmarked.
  return _senderName(message);
}

QString ChatViewModel::_carriedReplySenderName(const Message& message) const {
  // What the reply carries to the other members: the name the sender chose, never the name I keep
  // for a contact, which is mine alone. Receivers mark it or put their own name in its place.
  if (message.isMine) return _source ? _source->username() : QString();
  if (message.senderDisplayName && !message.senderDisplayName->isEmpty()) return unmarkedName(*message.senderDisplayName);
  return kUnknownSender;
}

const Message* ChatViewModel::_find(const QString& messageId) const {
  return _messages.find(messageId);
}

QString ChatViewModel::jumpBadge() const {
  if (_newWhileAway <= 0) return QString();
  return _newWhileAway >= 100 ? QStringLiteral("99+") : QString::number(_newWhileAway);
}

QString ChatViewModel::replyingSender() const {
  return _replyingTo ? _replySenderName(*_replyingTo) : QString();
}

QString ChatViewModel::contactAvatar(const QString& accountKey) const {
  if (!_source) return QString();
  const std::optional<Contact> contact = _source->contact(accountKey);
  return contact ? contact->avatarBase64.value_or(QString()) : QString();
}

QString ChatViewModel::replyingTitle() const {
  if (!_replyingTo) return QString();
  if (_replyingTo->isMine) return QStringLiteral("Você");
  return _senderName(*_replyingTo);
}

std::optional<Group> ChatViewModel::currentGroup() const {
  if (!_source) return std::nullopt;
  const Conversation* conversation = _source->conversationRef(_key);
  if (!conversation || !conversation->isGroup || !conversation->groupId) return std::nullopt;
  return _source->group(*conversation->groupId);
}

bool ChatViewModel::back() {
  if (_selection.count() > 0) {
    _selection.clear();
    return false;
  }
  return true;
}

void ChatViewModel::opened() {
  if (_closed || !_source || _key.isEmpty()) return;
  _opened = true;
  _source->opened(_key);
  Q_EMIT focusInputRequested();
  if (_firstUnreadId) Q_EMIT scrollToUnreadRequested();
}

void ChatViewModel::openAfterFirstFrame() {
  QTimer::singleShot(0, this, [this] {
    const QQmlContext* context = qmlContext(this);
    if (_closed || (context && !context->isValid())) return;
    Q_EMIT firstFrameShown();
    opened();
  });
}

void ChatViewModel::closed() {
  if (_closed) return;
  _closed = true;
  _playback->stop();
  if (_recorder->isRecording()) _recorder->cancelVoiceRecording();
  if (_source && !_key.isEmpty()) _source->closed(_key);
}

bool ChatViewModel::send(const QString& text) {
  ChatOutgoing draft;
  draft.text = text;
  return sendMessage(draft, /*customCaption=*/false);
}

bool ChatViewModel::sendMessage(const ChatOutgoing& draft, bool customCaption) {
  if (!_source || _key.isEmpty()) return false;
  ChatOutgoing message = draft;
  message.text = draft.text.trimmed();
  if (message.text.isEmpty() && !message.attachmentType) return false;
  if (_editing && !message.attachmentType) {
    const QString id = _editing->id;
    _editing.reset();
    Q_EMIT composeChanged();
    _source->edit(_key, id, message.text);
    Q_EMIT focusInputRequested();
    return true;
  }
  if (_timerSeconds >= 1) message.expiresInSeconds = _timerSeconds;
  if (_replyingTo) {
    message.replyToId = _replyingTo->id;
    message.replyToSender = _carriedReplySenderName(*_replyingTo);
    message.replyToText = _replyingTo->previewText();
  }
  _source->send(_key, message);
  (void)customCaption;  // the field is cleared by the screen unless a caption was given
  _replyingTo.reset();
  _editing.reset();
  Q_EMIT composeChanged();
  Q_EMIT focusInputRequested();
  if (_firstUnreadId) {
    _firstUnreadId.reset();
    Q_EMIT unreadChanged();
    _rebuild();
  }
  QTimer::singleShot(60, this, [this] {
    if (!_closed) Q_EMIT scrollToNewestRequested(/*animate=*/true);
  });
  return true;
}

void ChatViewModel::startReply(const QString& messageId) {
  const Message* message = _find(messageId);
  // A removed member no longer writes to the group (a swipe would still ask).
  if (!message || message->isDeleted || _kicked) return;
  _replyingTo = *message;
  _editing.reset();
  Q_EMIT composeChanged();
  Q_EMIT focusInputRequested();
}

void ChatViewModel::cancelReply() {
  if (!_replyingTo) return;
  _replyingTo.reset();
  Q_EMIT composeChanged();
}

void ChatViewModel::startEdit(const QString& messageId) {
  const Message* message = _find(messageId);
  if (!message || !message->isMine || message->isDeleted || _kicked) return;
  _editing = *message;
  _replyingTo.reset();
  Q_EMIT composeChanged();
  Q_EMIT focusInputRequested();
}

void ChatViewModel::cancelEdit() {
  if (!_editing) return;
  _editing.reset();
  Q_EMIT composeChanged();
}

void ChatViewModel::toggleMuted() {
  if (_source && _kind != QStringLiteral("saved")) _source->setMuted(_key, !_muted);
}

void ChatViewModel::listScrolled(double offset, double distanceToOldestEnd) {
  _offset = offset;
  if (_source && distanceToOldestEnd < 800 && _source->hasOlderMessages(_key)) {
    _source->loadOlderMessages(_key);
  }
  const bool away = offset > 150;
  if (away == _showJumpDown) return;
  _showJumpDown = away;
  if (!away) _newWhileAway = 0;
  Q_EMIT scrollStateChanged();
}

void ChatViewModel::jumpedToBottom() {
  _offset = 0;
  if (_newWhileAway == 0) return;
  _newWhileAway = 0;
  Q_EMIT scrollStateChanged();
}

void ChatViewModel::setHostOpensTargets(bool value) {
  if (value == _hostOpensTargets) return;
  _hostOpensTargets = value;
  Q_EMIT sidePanelChanged();
}

void ChatViewModel::setWindowWidth(double width) {
  if (width == _windowWidth) return;
  const bool wasShown = sidePanelShown();
  const bool wasWide = _windowWidth >= kSidePanelWindowWidth;
  _windowWidth = width;
  // The target outlives a narrow window: it shows again once the window is wide.
  if (wasShown != sidePanelShown() || wasWide != (_windowWidth >= kSidePanelWindowWidth)) {
    Q_EMIT sidePanelChanged();
  }
}

QString ChatViewModel::titleTooltip() const {
  if (_kind == QStringLiteral("saved")) return QString();
  return _kind == QStringLiteral("group") ? QStringLiteral("Dados do grupo") : QStringLiteral("Dados do contato");
}

QString ChatViewModel::openTarget(const QString& type, const QString& id, const QString& name) {
  if (type.isEmpty() || id.isEmpty()) return QString();
  if (_hostOpensTargets) return QStringLiteral("host");
  if (_windowWidth < kSidePanelWindowWidth) return QStringLiteral("page");
  if (_sidePanel && _sidePanel->type == type && _sidePanel->id == id) {
    _sidePanel.reset();
  } else {
    _sidePanel = Target{type, id, name};
  }
  Q_EMIT sidePanelChanged();
  return QStringLiteral("panel");
}

QString ChatViewModel::openTitleTarget() {
  if (_kind == QStringLiteral("saved")) return QString();
  if (!_groupId.isEmpty()) return openTarget(QStringLiteral("group"), _groupId);
  return openTarget(QStringLiteral("contact"), _peer, _title);
}

QString ChatViewModel::openMemberDetails(const QString& accountKey, const QString& name) {
  if (accountKey == kSystemSender || (_source && accountKey == _source->ownKey())) return QString();
  return openTarget(QStringLiteral("contact"), accountKey, name);
}

void ChatViewModel::closeSidePanel() {
  if (!_sidePanel) return;
  _sidePanel.reset();
  Q_EMIT sidePanelChanged();
}

QList<double> ChatViewModel::waveformFor(const QString& messageId) {
  const Message* message = _find(messageId);
  if (!message) return QList<double>(VoiceCodec::kWaveformBars, VoiceWaveform::kPlaceholderBar);
  return _playback->waveformFor(*message);
}

void ChatViewModel::togglePlayVoice(const QString& messageId) {
  if (const Message* message = _find(messageId)) _playback->togglePlayAudioMessage(*message);
}

void ChatViewModel::seekVoice(const QString& messageId, double from) {
  if (const Message* message = _find(messageId)) _playback->playVoice(*message, from);
}

void ChatViewModel::cycleVoiceSpeed(const QString& messageId) {
  if (const Message* message = _find(messageId)) _playback->cycleSpeed(*message);
}

QCoro::Task<std::optional<QByteArray>> ChatViewModel::loadMedia(Message message) {
  const QPointer<ChatSource> source = _source;
  if (!source) co_return std::nullopt;
  QCoro::Task<std::optional<QByteArray>> loading = source->loadMessageMedia(_key, message);
  std::optional<QByteArray> media = co_await loading;
  co_return media;
}

QCoro::Task<void> ChatViewModel::sendInline(QString caption, QByteArray note, qint64 seconds) {
  ChatOutgoing draft;
  draft.text = caption;
  draft.attachmentType = QStringLiteral("audio");
  draft.attachmentName = caption;
  draft.mediaBytes = note;
  draft.mediaDurationSeconds = seconds;
  sendMessage(draft, /*customCaption=*/true);
  co_return;
}

QCoro::Task<void> ChatViewModel::sendAttachment(QString name, QString type, QByteArray bytes,
                                                std::optional<qint64> durationSeconds) {
  if (attachmentSender) {
    QCoro::Task<void> sending = attachmentSender(name, type, bytes, durationSeconds);
    co_await sending;
    co_return;
  }
  // Without the screen's attachment sender, the bytes travel in the message itself (the service takes media
  // up to its inline limit).
  ChatOutgoing draft;
  draft.text = name;
  draft.attachmentType = type;
  draft.attachmentName = name;
  draft.mediaBytes = bytes;
  draft.mediaDurationSeconds = durationSeconds;
  sendMessage(draft, /*customCaption=*/true);
  co_return;
}

void ChatViewModel::showNotice(QString text, std::chrono::milliseconds duration) {
  Q_EMIT notice(text, static_cast<int>(duration.count()), /*failure=*/false);
}

}  // namespace brindamel
