#include "services/brindamel_service/brindamel_service_contact_card.h"

#include "core/errors.h"
#include "protocol/device_list.h"
#include "services/accounts/account_manager.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/brindamel_service_relay.h"
#include "services/brindamel_service/brindamel_service_requests.h"

#include <QDebug>
#include <QPointer>
#include <QRegularExpression>

namespace brindamel {
namespace {

const QRegularExpression& whiteSpaceRun() {
  static const QRegularExpression pattern(QStringLiteral("\\s+"));
  return pattern;
}

}  // namespace

QString BrindamelServiceContactCard::getMyRecoveryPhrase() {
  if (!_service.identity) return QString();
  return _service.bridge.seedToMnemonic(_service.identity->secretSeedHex);
}

void BrindamelServiceContactCard::markPhraseConfirmed() {
  BrindamelService& s = _service;
  if (s.phraseConfirmed) return;
  s.phraseConfirmed = true;
  s.runInBackground(s.persistence()._saveSettings(), QString());
  s._change().settings = true;
  s._notify();
}

QCoro::Task<void> BrindamelServiceContactCard::setupNewAccount(std::optional<QString> avatarBase64,
                                                               QString profileName) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!s.needsSetup) co_return;
  s.pendingIdentity = s.bridge.generateIdentity();
  auto load = s.persistence()._loadPersistedData();
  co_await std::move(load);
  if (!alive || !s.identity) co_return;
  const QString name = profileName.trimmed();
  auto profile = s.persistence().updateMyProfile(name.isEmpty() ? QStringLiteral("Usuário") : name, avatarBase64);
  co_await std::move(profile);
}

bool BrindamelServiceContactCard::_isOnOtherProfile(const QString& accountKey) const {
  if (_otherProfileCheck) return _otherProfileCheck(accountKey);
  return AccountManager::instance().isOnOtherProfile(accountKey);
}

QCoro::Task<bool> BrindamelServiceContactCard::setupRestoreAccount(QString recoveryText, QString profileName) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  if (!s.needsSetup) co_return false;
  const std::optional<QString> seed = _seedFromRecoveryInput(recoveryText);
  if (!seed) co_return false;
  std::optional<BrindamelIdentityData> identity = s.bridge.importIdentity(*seed);
  if (!identity) co_return false;
  if (_isOnOtherProfile(identity->publicId)) throw AccountAlreadyHereError();
  s.pendingIdentity = std::move(identity);
  auto load = s.persistence()._loadPersistedData();
  co_await std::move(load);
  if (!alive || !s.identity) co_return false;
  s.phraseConfirmed = true;
  auto save = s.persistence()._saveSettings();
  co_await std::move(save);
  if (!alive) co_return false;
  const QString name = profileName.trimmed();
  if (!name.isEmpty()) {
    auto profile = s.persistence().updateMyProfile(name, std::nullopt);
    co_await std::move(profile);
  }
  co_return true;
}

QCoro::Task<void> BrindamelServiceContactCard::setupForLinking() {
  BrindamelService& s = _service;
  if (!s.needsSetup) co_return;
  s.pendingIdentity = s.bridge.generateIdentity();
  auto load = s.persistence()._loadPersistedData();
  co_await std::move(load);
}

QCoro::Task<bool> BrindamelServiceContactCard::importAccount(QString recoveryText) {
  BrindamelService& s = _service;
  QPointer<BrindamelService> alive(&s);
  const std::optional<QString> seed = _seedFromRecoveryInput(recoveryText);
  if (!seed) co_return false;
  std::optional<BrindamelIdentityData> identity = s.bridge.importIdentity(*seed);
  if (!identity) co_return false;
  if (_isOnOtherProfile(identity->publicId)) throw AccountAlreadyHereError();
  QList<RelayRef> relays;
  if (const DeviceInfo* entry = s.relay()._myDeviceEntry()) relays = entry->r;
  s._repo();  // raises the wrong-state error when the account is not loaded
  const auto keeper = s.repository;
  auto wipe = s.repository->wipeLegacyRadio();
  co_await std::move(wipe);
  if (!alive) co_return false;

  s.identity = std::move(identity);
  auto storeIdentity = s.persistence()._saveIdentity();
  co_await std::move(storeIdentity);
  if (!alive) co_return false;
  s.phraseConfirmed = true;
  auto saveSettings = s.persistence()._saveSettings();
  co_await std::move(saveSettings);
  if (!alive) co_return false;

  auto init = s.protocol()._initDevice(/*resetListForNewAccount=*/true);
  co_await std::move(init);
  if (!alive) co_return false;
  if (const DeviceInfo* entry = s.relay()._myDeviceEntry(); entry && !relays.isEmpty()) {
    DeviceInfo updated = *entry;
    updated.r = relays;
    auto update = s.relay()._updateMyDeviceEntry(updated, /*broadcast=*/false);
    co_await std::move(update);
  } else {
    auto ensure = s.relay()._ensureMyRelays();
    co_await std::move(ensure);
  }
  if (!alive) co_return false;
  if (s.outbox) {
    auto clear = s.outbox->clear();
    co_await std::move(clear);
    if (!alive) co_return false;
  }

  s.presenceKey.reset();
  s.inviteToken.reset();
  s.requests()._ensurePresenceKey();
  s.requests()._ensureInviteToken();
  s.requests()._syncInviteSettings();

  s.protocol()._startTransport();
  s.relay()._startMailboxPolling();
  s.protocol()._broadcastDeviceList();
  s.requests()._announcePresenceKey();
  s.persistence()._startCalls();
  s._notify();
  co_return true;
}

std::optional<QString> BrindamelServiceContactCard::_seedFromRecoveryInput(const QString& recoveryText) {
  const QString text = recoveryText.trimmed();
  if (!text.contains(whiteSpaceRun())) {
    if (text.size() == 64) return text;
    return std::nullopt;
  }
  const QString normalised = text.toLower().split(whiteSpaceRun(), Qt::SkipEmptyParts).join(QLatin1Char(' '));
  return _service.bridge.mnemonicToSeed(normalised);
}

std::optional<QString> BrindamelServiceContactCard::getMyContactLink() const {
  const BrindamelService& s = _service;
  if (!s.myDeviceList) return std::nullopt;
  return ContactCardLink::toWebLink(ContactCard::encode(s.username, s.profileTs, *s.myDeviceList, s.inviteToken));
}

std::optional<ContactPreview> BrindamelServiceContactCard::previewContact(const QString& text) {
  BrindamelService& s = _service;
  const std::optional<ParsedContact> parsed = parseContact(text);
  if (!parsed) return std::nullopt;
  // A key the address book would never store is no contact to offer.
  if (!BrindamelService::isAccountKey(parsed->key.toLower())) return std::nullopt;
  const QString key = parsed->key.toLower();
  return ContactPreview::build(s.bridge, *parsed, s.accountKey(), s.addressBook().getContact(key));
}

void BrindamelServiceContactCard::addContactFromPreview(const ContactPreview& preview, const QString& nickname) {
  BrindamelService& s = _service;
  if (s.deletedAccounts.remove(preview.accountId) > 0) s.runInBackground(s.persistence()._saveSettings(), QString());
  BrindamelServiceContacts::AddContactOptions options;
  options.avatarBase64 = preview.avatar;
  options.deviceListJson = preview.deviceListJson;
  options.inviteToken = preview.inv;
  options.nickname = nickname;
  options.profileTs = preview.pts;
  options.publicEndpoint = preview.endpoint;
  s.addressBook().addContact(preview.accountId, preview.name, preview.accountId, options);
}

}  // namespace brindamel
