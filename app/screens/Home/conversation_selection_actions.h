// ConversationSelectionActions: the actions offered for the conversations selected on the
// conversations tab, in their fixed order, and what each one does; the delete confirmation's
// texts and its leave-then-delete sequence.
#pragma once

#include "screens/Home/home_source.h"
#include "screens/Home/home_state.h"

#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

struct SelectionAction {
  QString id;  // "saveContact", "contactDetails", "groupDetails", "pin", "markRead", "mute", "delete"
  QString label;
  bool active = false;  // the icon's filled form: pinned, or all muted

  bool operator==(const SelectionAction&) const = default;
};

struct DeleteTexts {
  QString title;
  QString body;
  QString button;
};

class ConversationSelectionActions : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(brindamel::HomeSource* source READ source WRITE setSource NOTIFY changed)
  Q_PROPERTY(brindamel::HomeState* state READ state WRITE setState NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  // [{"id", "label", "active"}] in display order.
  Q_PROPERTY(QVariantList actions READ actionList NOTIFY changed)

 public:
  explicit ConversationSelectionActions(QObject* parent = nullptr) : QObject(parent) {}

  // `selected`: the conversations the account still holds for the selected keys, in order.
  static QList<SelectionAction> actionsFor(const QList<Conversation>& selected, const HomeSource& source);
  static QString titleFor(int count);
  // n keys selected, of which g are groups to leave.
  static DeleteTexts deleteTextsFor(int n, int g);

  HomeSource* source() const { return _source; }
  void setSource(HomeSource* source);
  HomeState* state() const { return _state; }
  void setState(HomeState* state);
  QString title() const;
  QVariantList actionList() const;

  // Runs one action. The ones that need a page or a dialog are announced by the signals below;
  // `wide` picks the side panel over a pushed page for the details.
  Q_INVOKABLE void trigger(const QString& id, bool wide);
  // {"title", "body", "button"} of the delete confirmation for the current selection.
  Q_INVOKABLE QVariantMap deleteTexts() const;
  // The confirmed delete: empties the selection, leaves each group in order, then deletes every
  // selected key; `deleted(n)` at the end.
  Q_INVOKABLE void confirmDelete();
  QCoro::Task<void> deleteSelected();
  // The groups that the current selection would leave, in selection order.
  QStringList groupsToLeave() const;

 signals:
  void changed();
  void addContactRequested(const QString& accountKey);
  void contactDetailsRequested(const QString& accountKey, const QString& name);
  void groupDetailsRequested(const QString& groupId);
  void deleteRequested();
  void deleted(int count, const QString& message);

 private:
  QList<Conversation> _selected() const;

  QPointer<HomeSource> _source;
  QPointer<HomeState> _state;
  QMetaObject::Connection _sourceConnection;
  QMetaObject::Connection _stateConnection;
};

}  // namespace brindamel
