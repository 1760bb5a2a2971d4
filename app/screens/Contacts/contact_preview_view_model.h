// ContactPreviewViewModel: what a pasted link, card or key holds once the service has read and
// verified it, and the one next step the preview page offers (nothing, add, or open the chat).
#pragma once

#include "protocol/contact_card.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace brindamel {

class BrindamelService;

class ContactPreviewViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool valid READ valid NOTIFY changed)
  Q_PROPERTY(QString accountId READ accountId NOTIFY changed)
  Q_PROPERTY(QString name READ name NOTIFY changed)
  Q_PROPERTY(QString avatarBase64 READ avatarBase64 NOTIFY changed)
  Q_PROPERTY(QString shortKey READ shortKey NOTIFY changed)
  Q_PROPERTY(QString devicesText READ devicesText NOTIFY changed)
  Q_PROPERTY(bool verified READ verified NOTIFY changed)
  Q_PROPERTY(bool isSelf READ isSelf NOTIFY changed)
  Q_PROPERTY(bool known READ known NOTIFY changed)
  Q_PROPERTY(bool added READ added NOTIFY changed)
  Q_PROPERTY(QString knownText READ knownText NOTIFY changed)

 public:
  explicit ContactPreviewViewModel(QObject* parent = nullptr);

  void setService(BrindamelService* service);

  // Reads the text through the service (the running account's unless one was set); false when
  // it names no account.
  Q_INVOKABLE bool load(const QString& text);

  bool valid() const { return _preview.has_value(); }
  QString accountId() const { return _preview ? _preview->accountId : QString(); }
  QString name() const;
  QString avatarBase64() const { return _preview ? _preview->avatar.value_or(QString()) : QString(); }
  QString shortKey() const;
  QString devicesText() const;
  bool verified() const { return _preview && _preview->hasVerifiedList; }
  bool isSelf() const { return _preview && _preview->isSelf; }
  bool known() const { return _preview && (_preview->existing || _added); }
  bool added() const { return _added; }
  QString knownText() const;

  // Adds the card's account with the nickname as typed; returns the notice.
  Q_INVOKABLE QString add(const QString& nickname);
  // The conversation with the account (made empty when missing): {"key", "name"}.
  Q_INVOKABLE QVariantMap openChat();

 signals:
  void changed();

 private:
  BrindamelService* _svc();
  QString _serviceName() const;

  QPointer<BrindamelService> _service;
  std::optional<ContactPreview> _preview;
  bool _added = false;
};

}  // namespace brindamel
