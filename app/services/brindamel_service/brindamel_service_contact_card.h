// How a profile gets its identity (a new account, a restore from the recovery phrase, a
// temporary identity for joining another device), the later replacement of that identity by a
// phrase, and the user's own contact card and the previews of other people's cards.
#pragma once

#include "protocol/contact_card.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace brindamel {

class BrindamelService;

class BrindamelServiceContactCard final {
 public:
  explicit BrindamelServiceContactCard(BrindamelService& service) : _service(service) {}

  // The 32-word phrase of my account seed; empty without an identity.
  QString getMyRecoveryPhrase();
  void markPhraseConfirmed();

  // The three set-ups act only while the profile waits for one; otherwise they do nothing.
  QCoro::Task<void> setupNewAccount(std::optional<QString> avatarBase64, QString profileName);
  // False for a bad phrase or seed, or when no identity got loaded. Raises
  // AccountAlreadyHereError when the account is another profile of this device.
  QCoro::Task<bool> setupRestoreAccount(QString recoveryText, QString profileName);
  QCoro::Task<void> setupForLinking();
  // Replaces the identity of the running profile; false for a bad phrase or seed.
  QCoro::Task<bool> importAccount(QString recoveryText);
  // The seed in hex the user's text names (a 64-character seed or the 32 words), or none.
  std::optional<QString> _seedFromRecoveryInput(const QString& recoveryText);

  // My card as a web link; none until my signed device list exists.
  std::optional<QString> getMyContactLink() const;
  // None unless the text names an account: a link, a card, or a key of 64 hex digits.
  std::optional<ContactPreview> previewContact(const QString& text);
  void addContactFromPreview(const ContactPreview& preview, const QString& nickname);

  // Asks whether an account is already another profile of this device; the account manager's
  // answer unless a test replaces it.
  void setOtherProfileCheckForTesting(std::function<bool(const QString&)> check) { _otherProfileCheck = std::move(check); }

 private:
  bool _isOnOtherProfile(const QString& accountKey) const;

  BrindamelService& _service;
  std::function<bool(const QString&)> _otherProfileCheck;
};

}  // namespace brindamel
