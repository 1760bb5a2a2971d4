#include "services/notification_service.h"

#include "platform/desktop_notifications.h"

#include <QCoro/QCoroSignal>
#include <QDebug>
#include <QPointer>

#include <exception>
#include <utility>

namespace brindamel {

namespace {

const QString kCallPayload = QStringLiteral("call");
const QString kNoticePayload = QStringLiteral("aviso");

NotificationFacilitySettings facilitySettings() {
  return NotificationFacilitySettings{
      .applicationName = QStringLiteral("Brindamel"),
      .applicationUserModelId = QStringLiteral("Brindamel.Brindamel"),
      .toastActivatorClassId = QStringLiteral("6f1d3c52-8b0e-4f7a-9c41-2e5a7d9b3f10"),
      .iconPath = QString(),
  };
}

NotificationDescriptor messageDescriptor() {
  return NotificationDescriptor{
      .channelId = QStringLiteral("mensagens"),
      .channelName = QStringLiteral("Mensagens"),
      .channelDescription = QStringLiteral("Mensagens novas de contatos e grupos"),
      .importance = NotificationImportance::high,
      .category = NotificationCategory::message,
      .group = QStringLiteral("brindamel.mensagens"),
      .privateVisibility = true,
      .timeoutMs = std::nullopt,
      .criticalUrgency = false,
      .actionLabel = QStringLiteral("Abrir"),
  };
}

NotificationDescriptor incomingCallDescriptor() {
  return NotificationDescriptor{
      .channelId = QStringLiteral("chamadas"),
      .channelName = QStringLiteral("Chamadas"),
      .channelDescription = QStringLiteral("Chamadas recebidas"),
      .importance = NotificationImportance::maximum,
      .category = NotificationCategory::call,
      .group = QString(),
      .privateVisibility = false,
      .timeoutMs = 60000,
      .criticalUrgency = true,
      .actionLabel = QStringLiteral("Atender"),
  };
}

void log(const QString& line) { qDebug().noquote() << line; }

NotificationDescriptor noticeDescriptor() {
  return NotificationDescriptor{
      .channelId = QStringLiteral("avisos"),
      .channelName = QStringLiteral("Avisos do app"),
      .channelDescription = QStringLiteral("Versões novas e lembretes do Brindamel"),
      .importance = NotificationImportance::normal,
      .category = NotificationCategory::none,
      .group = QString(),
      .privateVisibility = false,
      .timeoutMs = std::nullopt,
      .criticalUrgency = false,
      .actionLabel = QStringLiteral("Abrir"),
  };
}

QString describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("erro desconhecido");
  }
}

}  // namespace

void PendingConversation::set(std::optional<QString> value) {
  if (_value == value) return;
  _value = std::move(value);
  emit changed();
}

NotificationService& NotificationService::instance() {
  // Never destroyed: callers may reach it until the process ends.
  static NotificationService* const service = new NotificationService(makeDesktopNotificationFacility());
  return *service;
}

NotificationService::NotificationService(std::unique_ptr<NotificationFacility> facility, QObject* parent)
    : QObject(parent), _facility(std::move(facility)) {
  // Follow the window from the start, not only from the set-up: a message that arrives before
  // it must still see whether the window is in front.
  _followLifecycle();
}

NotificationService::~NotificationService() = default;

bool NotificationService::installFacility(std::unique_ptr<NotificationFacility> facility) {
  if (_setup != SetupState::notStarted) return false;
  _facility = std::move(facility);
  return true;
}

QCoro::Task<bool> NotificationService::init() {
  if (_setup == SetupState::finished) co_return _available;
  if (_setup == SetupState::running) {
    co_await qCoro(this, &NotificationService::setupFinished);
    co_return _available;
  }
  _setup = SetupState::running;
  const QPointer<NotificationService> alive = this;
  QCoro::Task<bool> settingUp = _setUp();
  const bool available = co_await settingUp;
  if (!alive) co_return false;
  _available = available;
  _setup = SetupState::finished;
  emit setupFinished();
  co_return _available;
}

void NotificationService::_followLifecycle() {
  if (!_lifecycleListened) {
    _lifecycleListened = watchAppLifecycle(this, [this](AppLifecycleState state) { setLifecycleState(state); });
  }
  // Without a window the platform reports nothing; whatever the program itself reported stays.
  if (const std::optional<AppLifecycleState> current = currentAppLifecycleState()) setLifecycleState(*current);
}

QCoro::Task<bool> NotificationService::_setUp() {
  _followLifecycle();
  if (!_facility) co_return false;
  try {
    QCoro::Task<bool> initializing =
        _facility->initialize(facilitySettings(), [this](const QString& payload) { _onTap(payload); });
    co_return co_await initializing;
  } catch (...) {
    log(QStringLiteral("[Notificações] Indisponíveis: ") + describe(std::current_exception()));
    co_return false;
  }
}

void NotificationService::showInApp(InAppNotice notice) { emit inAppNotices(notice); }

void NotificationService::setLifecycleState(AppLifecycleState state) {
  if (_lifecycleState == state) return;
  _lifecycleState = state;
  emit lifecycleStateChanged();
}

QCoro::Task<void> NotificationService::showMessage(QString text, QString conversationKey, QString title,
                                                   bool /*isGroup*/, std::optional<QString> sender) {
  const QPointer<NotificationService> alive = this;
  QCoro::Task<bool> initializing = init();
  const bool ready = co_await initializing;
  if (!alive || !ready) co_return;
  QString lineSender = sender.value_or(title);
  QCoro::Task<void> showing =
      _showMessage(std::move(text), std::move(conversationKey), std::move(title), std::move(lineSender));
  co_await showing;
}

QCoro::Task<void> NotificationService::_showMessage(QString text, QString conversationKey, QString title,
                                                    QString sender) {
  QList<Line>& lines = _lines[conversationKey];
  lines.append(Line{std::move(sender), text, QDateTime::currentDateTime()});
  while (lines.size() > kBufferedLines) lines.removeFirst();
  const qsizetype count = lines.size();
  const QString body = count == 1 ? text
                                  : lines.constLast().text + QStringLiteral(" · ") + QString::number(count) +
                                        QStringLiteral(" mensagens novas");
  DesktopNotification notification{.id = _idFor(conversationKey),
                                   .title = std::move(title),
                                   .body = body,
                                   .payload = conversationKey,
                                   .descriptor = messageDescriptor()};
  try {
    QCoro::Task<void> showing = _facility->show(std::move(notification));
    co_await showing;
  } catch (...) {
    log(QStringLiteral("[Notificações] Falha ao mostrar: ") + describe(std::current_exception()));
  }
}

QCoro::Task<void> NotificationService::showIncomingCall(bool isVideo, QString callerText) {
  const QPointer<NotificationService> alive = this;
  QCoro::Task<bool> initializing = init();
  const bool ready = co_await initializing;
  if (!alive || !ready) co_return;
  DesktopNotification notification{
      .id = kIncomingCallId,
      .title = std::move(callerText),
      .body = isVideo ? QStringLiteral("Chamada de vídeo recebida") : QStringLiteral("Chamada de voz recebida"),
      .payload = kCallPayload,
      .descriptor = incomingCallDescriptor()};
  try {
    QCoro::Task<void> showing = _facility->show(std::move(notification));
    co_await showing;
  } catch (...) {
    log(QStringLiteral("[Notificações] Falha ao mostrar chamada: ") + describe(std::current_exception()));
  }
}

QCoro::Task<void> NotificationService::endIncomingCall(std::optional<QString> conversationId,
                                                       std::optional<QString> missedFrom, bool /*stopTone*/) {
  const QPointer<NotificationService> alive = this;
  if (_available) {
    try {
      QCoro::Task<void> cancelling = _facility->cancel(kIncomingCallId);
      co_await cancelling;
    } catch (...) {
    }
    if (!alive) co_return;
  }
  if (conversationId && missedFrom) {
    QCoro::Task<void> showing = showMessage(QStringLiteral("Chamada perdida"), *conversationId, *missedFrom);
    co_await showing;
  }
}

QCoro::Task<void> NotificationService::clearAll() {
  QList<std::uint32_t> ids;
  for (auto it = _lines.cbegin(); it != _lines.cend(); ++it) ids.append(_idFor(it.key()));
  _lines.clear();
  if (!_available) co_return;
  ids.append(kIncomingCallId);
  ids.append(_idFor(kHiddenKey));
  const QPointer<NotificationService> alive = this;
  try {
    for (const std::uint32_t id : ids) {
      QCoro::Task<void> cancelling = _facility->cancel(id);
      co_await cancelling;
      if (!alive) co_return;
    }
  } catch (...) {
    // Best effort: what could not be removed stays until the desktop drops it.
  }
}

QCoro::Task<void> NotificationService::clearConversation(QString conversationKey) {
  const bool buffered = _lines.remove(conversationKey) > 0;
  if (!buffered || !_available) co_return;
  try {
    QCoro::Task<void> cancelling = _facility->cancel(_idFor(conversationKey));
    co_await cancelling;
  } catch (...) {
  }
}

QCoro::Task<void> NotificationService::showNotice(QString body, std::uint32_t id, QString title,
                                                  QString payload) {
  const QPointer<NotificationService> alive = this;
  QCoro::Task<bool> initializing = init();
  const bool ready = co_await initializing;
  if (!alive || !ready) co_return;
  DesktopNotification notification{.id = id,
                                   .title = std::move(title),
                                   .body = std::move(body),
                                   .payload = std::move(payload),
                                   .descriptor = noticeDescriptor()};
  try {
    QCoro::Task<void> showing = _facility->show(std::move(notification));
    co_await showing;
  } catch (...) {
    log(QStringLiteral("[Notificações] Falha ao mostrar aviso: ") + describe(std::current_exception()));
  }
}

QCoro::Task<void> NotificationService::cancelNotice() {
  if (!_available) co_return;
  try {
    QCoro::Task<void> cancelling = _facility->cancel(kLockedNoticeId);
    co_await cancelling;
  } catch (...) {
  }
}

QCoro::Task<bool> NotificationService::requestPermission() {
  QCoro::Task<bool> initializing = init();
  co_await initializing;
  co_return _available;
}

void NotificationService::_onTap(const QString& payload) {
  // The incoming call and the notices open nothing.
  if (payload.isEmpty() || payload == kCallPayload || payload == kNoticePayload) return;
  _pendingConversation.set(payload);
}

std::uint32_t NotificationService::_idFor(const QString& key) {
  // FNV-1a over the UTF-16 code units (each unit whole, not its bytes), kept to 31 bits so the
  // id is the same on every run and every device.
  std::uint32_t hash = 0x811C9DC5u;
  for (const QChar unit : key) {
    hash ^= unit.unicode();
    hash *= 16777619u;
  }
  hash &= 0x7FFFFFFFu;
  return hash == kIncomingCallId ? kIncomingCallId - 1 : hash;
}

}  // namespace brindamel
