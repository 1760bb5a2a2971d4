#include "screens/Media/shared_content_view_model.h"

#include "platform/file_dialogs.h"
#include "screens/Chat/chat_source.h"
#include "screens/Media/shared_content_links.h"
#include "screens/Media/shared_content_rows.h"
#include "screens/Media/shared_content_thumbs.h"
#include "screens/Media/shared_content_voice.h"
#include "utils/media_text.h"
#include "widgets/snack_bars.h"

#include <QClipboard>
#include <QCoro/QCoroFuture>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <utility>
#include <exception>

namespace brindamel {

SharedContentViewModel::SharedContentViewModel(QObject* parent)
    : QObject(parent),
      _now([] { return QDateTime::currentDateTime(); }),
      _openUrl(&shared_content::openInBrowser),
      _notice([](const QString& text, bool failure) {
        SnackBars::instance().show(text, failure ? SnackBars::Failure : SnackBars::Neutral);
      }) {}

SharedContentViewModel::~SharedContentViewModel() = default;

void SharedContentViewModel::componentComplete() {
  _complete = true;
  if (!_source) setSource(new ServiceChatSource(this));
  else _refresh();
}

void SharedContentViewModel::setSource(ChatSource* source) {
  if (source == _source) return;
  disconnect(_sourceConnection);
  _source = source;
  if (source) _sourceConnection = connect(source, &ChatSource::changed, this, &SharedContentViewModel::_refresh);
  // Tiles made for another account's messages must not be shown for this one.
  _dropThumbs();
  emit sourceChanged();
  _refresh();
}

void SharedContentViewModel::setConversationKey(const QString& key) {
  if (key == _conversationKey) return;
  _conversationKey = key;
  _dropThumbs();
  emit sourceChanged();
  _refresh();
}

void SharedContentViewModel::_dropThumbs() {
  for (MediaThumbLoad* thumb : std::as_const(_thumbs)) thumb->deleteLater();
  _thumbs.clear();
}

void SharedContentViewModel::setNowForTesting(std::function<QDateTime()> now) {
  _now = std::move(now);
  _refresh();
}

int SharedContentViewModel::totalCount() const {
  return static_cast<int>(_content.media.size() + _content.documents.size() + _content.audio.size() +
                          _content.links.size());
}

QString SharedContentViewModel::_senderOf(const Message& message) const {
  if (message.isMine) return QStringLiteral("Você");
  if (_source) {
    if (const std::optional<Contact> contact = _source->contact(message.senderId)) {
      const QString name = contact->displayName();
      if (!name.isEmpty()) return name;
    }
  }
  if (message.senderDisplayName && !message.senderDisplayName->isEmpty()) return *message.senderDisplayName;
  return QStringLiteral("Contato");
}

void SharedContentViewModel::_refresh() {
  const QDateTime now = _now();
  std::optional<Conversation> conversation;
  if (_source && !_conversationKey.isEmpty()) conversation = _source->conversation(_conversationKey);
  _content = SharedContent::of(conversation ? conversation->messages : std::vector<Message>{}, fromQDateTime(now));

  _files = _content.documents + _content.audio;
  std::stable_sort(_files.begin(), _files.end(),
                   [](const Message& a, const Message& b) { return a.timestamp > b.timestamp; });

  const bool held = _source && !_conversationKey.isEmpty() && _source->isMessageRequest(_conversationKey);
  QStringList mediaIds;
  for (const Message& message : _content.media) mediaIds << message.id;
  QVariantList fileRows;
  for (const Message& message : _files) {
    fileRows << QVariantMap{
        {QStringLiteral("id"), message.id},
        {QStringLiteral("title"), shared_content::fileTitle(message)},
        {QStringLiteral("subtitle"), shared_content::fileSubtitle(message, _senderOf(message), now)},
        {QStringLiteral("icon"), shared_content::fileIconName(shared_content::fileIcon(message))},
    };
  }
  QVariantList linkRows;
  for (const SharedLink& link : _content.links) {
    linkRows << QVariantMap{
        {QStringLiteral("host"), link.host()},
        {QStringLiteral("text"), link.text},
        {QStringLiteral("subtitle"),
         _senderOf(link.message) + QStringLiteral(" · ") +
             shared_content::when(toQDateTime(link.message.timestamp).toLocalTime(), now)},
    };
  }

  // Tiles of items no longer listed go; the rest keep what they loaded and follow the hold.
  const QSet<QString> listed(mediaIds.cbegin(), mediaIds.cend());
  for (auto it = _thumbs.begin(); it != _thumbs.end();) {
    if (listed.contains(it.key())) {
      it.value()->setHeld(held);
      ++it;
    } else {
      it.value()->deleteLater();
      it = _thumbs.erase(it);
    }
  }

  // The lists are handed over again only when they differ, so that the account's frequent
  // notices do not rebuild every tile and row.
  if (held == _mediaHeld && mediaIds == _mediaIds && fileRows == _fileRows && linkRows == _linkRows) return;
  _mediaHeld = held;
  _mediaIds = mediaIds;
  _fileRows = fileRows;
  _linkRows = linkRows;
  emit changed();
}

MediaThumbLoad* SharedContentViewModel::thumb(const QString& messageId) {
  if (MediaThumbLoad* known = _thumbs.value(messageId)) return known;
  const auto found = std::find_if(_content.media.cbegin(), _content.media.cend(),
                                  [&](const Message& message) { return message.id == messageId; });
  if (found == _content.media.cend()) return nullptr;
  auto* made = new MediaThumbLoad(_source, _conversationKey, *found, this);
  QQmlEngine::setObjectOwnership(made, QQmlEngine::CppOwnership);
  made->setHeld(_mediaHeld);
  _thumbs.insert(messageId, made);
  return made;
}

void SharedContentViewModel::saveFile(const QString& messageId) {
  const auto found = std::find_if(_files.cbegin(), _files.cend(),
                                  [&](const Message& message) { return message.id == messageId; });
  if (found == _files.cend()) return;
  QCoro::connect(_save(*found), this, [] {});
}

QCoro::Task<void> SharedContentViewModel::_save(Message message) {
  QPointer<SharedContentViewModel> self(this);
  QPointer<ChatSource> source = _source;
  if (!source) co_return;
  const std::optional<QByteArray> bytes = co_await source->loadMessageMedia(_conversationKey, message);
  // The list is gone: nothing more to ask or to say.
  if (!self) co_return;
  if (!bytes || bytes->isEmpty()) {
    _notice(QStringLiteral("Arquivo indisponível neste aparelho."), false);
    co_return;
  }
  QByteArray file = *bytes;
  if (message.attachmentType == u"audio") {
    // A voice note is kept in a form only this program reads: it is saved as a WAV file.
    // A named future, not a temporary inside the co_await.
    QFuture<QByteArray> converted = QtConcurrent::run([stored = *bytes] { return shared_content::voiceNoteAsWav(stored); });
    file = co_await converted;
    if (!self) co_return;
  }
  // Once the dialog is open the outcome is reported even if the page has closed meanwhile.
  const std::function<void(const QString&, bool)> notice = _notice;
  const std::shared_ptr<FileDialogs> dialogs = _dialogs();
  try {
    const std::optional<QString> saved =
        co_await dialogs->saveFile(QStringLiteral("Salvar"), shared_content::saveName(message), file);
    if (saved) notice(QStringLiteral("Arquivo salvo."), false);
  } catch (const std::exception& error) {
    notice(QStringLiteral("Falha ao salvar: ") + QString::fromUtf8(error.what()), true);
  }
}

std::shared_ptr<FileDialogs> SharedContentViewModel::_dialogs() {
  // A test's dialogs belong to the test.
  if (_dialogsOverride) return std::shared_ptr<FileDialogs>(std::shared_ptr<FileDialogs>(), _dialogsOverride);
  if (!_quickDialogs) {
    auto* item = qobject_cast<QQuickItem*>(parent());
    _quickDialogs = std::make_shared<QuickFileDialogs>(qmlEngine(this), item ? item->window() : nullptr);
  }
  return _quickDialogs;
}

void SharedContentViewModel::openLink(int index) {
  if (index < 0 || index >= _content.links.size()) return;
  const std::optional<QUrl> uri = _content.links[index].uri();
  if (uri && _openUrl(*uri)) return;
  _notice(QStringLiteral("Não deu para abrir o link."), false);
}

void SharedContentViewModel::copyLink(int index) {
  if (index < 0 || index >= _content.links.size()) return;
  QGuiApplication::clipboard()->setText(_content.links[index].text);
  _notice(QStringLiteral("Link copiado."), false);
}

int SharedContentViewModel::clampTab(int tab) { return shared_content::clampTab(tab); }
int SharedContentViewModel::stripColumns(double width) { return shared_content::stripColumns(width); }
double SharedContentViewModel::stripTileSide(double width) { return shared_content::stripTileSide(width); }
int SharedContentViewModel::gridColumns(double width) { return shared_content::gridColumns(width); }
double SharedContentViewModel::gridTileSide(double width) { return shared_content::gridTileSide(width); }

}  // namespace brindamel
