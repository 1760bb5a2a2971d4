#include "screens/Relays/relays_view_model.h"

#include "brindamel_build_config.h"
#include "core/errors.h"
#include "services/accounts/account_manager.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_relay.h"
#include "widgets/snack_bars.h"

#include <QCoro/QCoroSignal>
#include <QClipboard>
#include <QGuiApplication>

#include <algorithm>

namespace brindamel {

namespace {

QString errorText(const std::exception& error) {
  if (const auto* known = dynamic_cast<const BrindamelError*>(&error)) return known->message();
  return QString::fromUtf8(error.what());
}

}  // namespace

RelaysViewModel::RelaysViewModel(QObject* parent) : QObject(parent), _cardList(this) {}

void RelaysViewModel::setService(BrindamelService* service) {
  disconnect(_serviceConnection);
  _service = service;
  if (service) _serviceConnection = connect(service, &BrindamelService::changed, this, &RelaysViewModel::_refresh);
  _refresh();
}

void RelaysViewModel::componentComplete() {
  if (!_service) setService(AccountManager::instance().running());
  // After the first frame, as the page asks.
  QMetaObject::invokeMethod(this, &RelaysViewModel::loadInfo, Qt::QueuedConnection);
}

QString RelaysViewModel::addressError(const QString& text) {
  return RelayRef::normalizeUrl(text) ? QString() : QStringLiteral("Use https://… (http só para relays na sua rede local).");
}

QString RelaysViewModel::removeMessage(const QString& address) {
  return QStringLiteral("Este aparelho deixa de receber em ") + address +
         QStringLiteral(". O que estiver lá esperando e não tiver chegado por outro relay se perde.");
}

void RelaysViewModel::_refresh() {
  BrindamelService* service = _service.data();
  _relays = service ? service->relay().myRelays() : QList<RelayRef>{};
  _mailboxEnabled = service ? service->mailboxEnabled : true;
  const QString defaultAddress = BrindamelService::defaultRelay().u();
  _showUseDefault = !_relays.isEmpty() && _relays.first().u() != defaultAddress;
  const QList<RelayConnectionStatus> statuses =
      service && service->relayPool ? service->relay().relayStatuses() : QList<RelayConnectionStatus>{};
  const QMap<QString, QDateTime> grace = service ? service->relay().relayGraceExpirations() : QMap<QString, QDateTime>{};

  _cards.clear();
  QList<RelayCardRow> rows;
  const int count = int(_relays.size());
  for (int i = 0; i < count; ++i) {
    const RelayRef& relay = _relays[i];
    const RelayConnectionStatus* status = nullptr;
    for (const RelayConnectionStatus& s : statuses) {
      if (s.relay.u() == relay.u()) status = &s;
    }
    const bool connected = status && status->connected;
    QStringList parts{i == 0 ? QStringLiteral("Principal") : QStringLiteral("Reserva")};
    if (!_mailboxEnabled) {
      parts << QStringLiteral("desligado");
    } else if (connected) {
      parts << QStringLiteral("conectado");
    } else if (!status || !status->downSince) {
      parts << QStringLiteral("conectando…");
    } else {
      parts << QStringLiteral("sem conexão desde ") + status->downSince->toLocalTime().toString(QStringLiteral("HH:mm"));
    }
    const auto info = _info.constFind(relay.u());
    if (info != _info.cend() && *info && (*info)->operatorName) {
      parts << QStringLiteral("operador: ") + *(*info)->operatorName;
    }
    if (relay.u() == defaultAddress) parts << QStringLiteral("padrão do Brindamel");
    if (relay.t() && !relay.t()->isEmpty()) parts << QStringLiteral("com token");
    if (info != _info.cend() && !*info && !_loading.contains(relay.u())) parts << QStringLiteral("/v2/info não respondeu");

    const auto graceEnd = grace.constFind(relay.u());
    const QString color = !_mailboxEnabled ? QStringLiteral("#A3A3A3")
                          : connected      ? QStringLiteral("#34D399")
                                           : QStringLiteral("#F5B83D");
    _cards.append(QVariantMap{
        {QStringLiteral("address"), relay.u()},
        {QStringLiteral("line"), parts.join(QStringLiteral(" · "))},
        {QStringLiteral("graceLine"),
         graceEnd == grace.cend() ? QString()
                                  : QStringLiteral("Sai da lista em ") +
                                        graceEnd->toLocalTime().toString(QStringLiteral("dd/MM")) +
                                        QStringLiteral(" (período de graça).")},
        {QStringLiteral("connected"), connected},
        {QStringLiteral("iconColor"), color},
        {QStringLiteral("canPrimary"), i > 0},
        {QStringLiteral("canKeep"), graceEnd != grace.cend()},
        {QStringLiteral("canRemove"), count >= 2},
    });
    rows.append({relay.u(), _cards.constLast().toMap()});
  }
  _cardList.replace(std::move(rows));
  emit changed();
}

void RelaysViewModel::_snack(const QString& text, bool failure) {
  SnackBars::instance().show(text, failure ? SnackBars::Failure : SnackBars::Neutral);
  emit notice(text, failure);
}

void RelaysViewModel::_setBusy(bool busy) {
  if (_busy == busy) return;
  _busy = busy;
  emit changed();
}

void RelaysViewModel::_start(QCoro::Task<void> task) { QCoro::connect(std::move(task), this, [] {}); }

void RelaysViewModel::loadInfo() {
  if (!_service || !_service->relayPool) return;
  for (const RelayRef& relay : _relays) {
    if (_info.contains(relay.u()) || _loading.contains(relay.u())) continue;
    _loading.insert(relay.u());
    _start(_fetch(this, relay.u()));
  }
}

QCoro::Task<void> RelaysViewModel::_fetch(QPointer<RelaysViewModel> self, QString address) {
  std::optional<RelayInfo> info;
  try {
    QPointer<BrindamelService> service = self->_service;
    info = co_await service->relayPool->client(address).fetchInfo();
  } catch (const std::exception&) {
    info.reset();
  }
  if (!self) co_return;
  self->_loading.remove(address);
  self->_info.insert(address, info);
  self->_refresh();
}

QCoro::Task<bool> RelaysViewModel::_apply(QPointer<RelaysViewModel> self, QList<RelayRef> relays,
                                          QStringList graceFor, bool alreadyBusy) {
  if (!self || !self->_service) co_return false;
  if (!alreadyBusy) self->_setBusy(true);
  QPointer<BrindamelService> service = self->_service;
  bool saved = false;
  QString failure;
  try {
    co_await service->relay().setMyRelays(std::move(relays), std::move(graceFor));
    saved = true;
  } catch (const std::exception& error) {
    failure = errorText(error);
  }
  if (!self) co_return saved;
  if (saved) {
    self->loadInfo();
  } else {
    self->_snack(QStringLiteral("Não foi possível salvar: ") + failure, true);
  }
  if (!alreadyBusy) {
    self->_setBusy(false);
    emit self->settled();
  }
  co_return saved;
}

QVariant RelayCardListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows().size() || role != CardRole) return {};
  return rows()[index.row()].card;
}

void RelaysViewModel::act(const QString& address, const QString& action) {
  if (_busy) return;
  const auto found = std::find_if(_relays.cbegin(), _relays.cend(), [&](const RelayRef& r) { return r.u() == address; });
  if (found == _relays.cend()) return;
  const RelayRef relay = *found;
  QList<RelayRef> others;
  for (const RelayRef& r : _relays) {
    if (r.u() != relay.u()) others.append(r);
  }
  if (action == QStringLiteral("copy")) {
    QGuiApplication::clipboard()->setText(relay.u());
    _snack(QStringLiteral("Endereço copiado."), false);
  } else if (action == QStringLiteral("keep")) {
    if (_service) _service->runInBackground(_service->relay().keepRelay(relay.u()), QString());
  } else if (action == QStringLiteral("primary")) {
    others.prepend(relay);
    _start([](QPointer<RelaysViewModel> self, QList<RelayRef> list) -> QCoro::Task<void> {
      co_await _apply(self, std::move(list), {}, false);
    }(this, others));
  } else if (action == QStringLiteral("remove")) {
    _start([](QPointer<RelaysViewModel> self, QList<RelayRef> list) -> QCoro::Task<void> {
      co_await _apply(self, std::move(list), {}, false);
    }(this, others));
  }
}

void RelaysViewModel::useDefault() {
  if (_busy || _relays.isEmpty()) return;
  const RelayRef fallback = BrindamelService::defaultRelay();
  QList<RelayRef> list{RelayRef(fallback.u())};
  for (const RelayRef& r : _relays) {
    if (r.u() != fallback.u() && list.size() < kMaxRelays) list.append(r);
  }
  _start([](QPointer<RelaysViewModel> self, QList<RelayRef> list, QStringList grace) -> QCoro::Task<void> {
    co_await _apply(self, std::move(list), std::move(grace), false);
  }(this, list, {_relays.first().u()}));
}

void RelaysViewModel::addRelay(const QString& url, const QString& token, bool primary) {
  if (_busy) return;
  _start(_add(this, url, token, primary));
}

QCoro::Task<void> RelaysViewModel::_add(QPointer<RelaysViewModel> self, QString url, QString token, bool primary) {
  if (!self || !self->_service) co_return;
  self->_setBusy(true);
  QPointer<BrindamelService> service = self->_service;
  try {
    const RelayInfo info = co_await service->relay().validateRelay(url, token);
    if (!self) co_return;
    const QString address = *RelayRef::normalizeUrl(url);
    const QString trimmedToken = token.trimmed();
    const RelayRef added(address, trimmedToken.isEmpty() ? std::nullopt : std::optional<QString>(trimmedToken));
    QList<RelayRef> others;
    for (const RelayRef& r : self->_relays) {
      if (r.u() != address) others.append(r);
    }
    QList<RelayRef> list;
    QStringList grace;
    if (primary) {
      list = QList<RelayRef>{added} + others;
      // The principal added again (a new token) stays the principal: no reserve steps aside.
      const bool samePrincipal = !self->_relays.isEmpty() && self->_relays.first().u() == address;
      if (!others.isEmpty() && !samePrincipal) grace << others.first().u();
    } else if (others.size() >= kMaxRelays) {
      // A full list: the new reserve takes the last reserve's place, and that one is the entry
      // the confirmation names.
      list = others;
      list.insert(list.size() - 1, added);
    } else {
      list = others;
      list.append(added);
    }
    if (list.size() > kMaxRelays) {
      QStringList beyond;
      for (qsizetype i = kMaxRelays; i < list.size(); ++i) beyond << list[i].u();
      emit self->limitQuestion(QStringLiteral("Para adicionar este, sai da lista: ") +
                               beyond.join(QStringLiteral(", ")) + QStringLiteral("."));
      const bool yes = co_await qCoro(self.data(), &RelaysViewModel::limitAnswered);
      if (!self) co_return;
      if (!yes) {
        self->_setBusy(false);
        emit self->settled();
        co_return;
      }
      list = list.mid(0, kMaxRelays);
    }
    self->_info.insert(address, info);
    const bool saved = co_await _apply(self, list, grace, true);
    if (!self) co_return;
    if (saved) {
      self->_snack(info.operatorName ? QStringLiteral("Relay de ") + *info.operatorName + QStringLiteral(" adicionado.")
                                     : QStringLiteral("Relay adicionado."),
                   false);
    }
  } catch (const RelayValidationError& error) {
    if (self) self->_snack(error.message(), true);
  } catch (const std::exception& error) {
    if (self) self->_snack(QStringLiteral("Não foi possível adicionar: ") + errorText(error), true);
  }
  if (!self) co_return;
  self->_setBusy(false);
  emit self->settled();
}

void RelaysViewModel::copyGuide() {
  QGuiApplication::clipboard()->setText(QStringLiteral(BRINDAMEL_RELAY_GUIDE));
  _snack(QStringLiteral("Link do guia copiado."), false);
}

}  // namespace brindamel
