#include "screens/Home/conversation_selection_actions.h"

#include "widgets/snack_bars.h"

namespace brindamel {
namespace {

bool hasGroupId(const Conversation& conversation) {
  return conversation.isGroup && conversation.groupId && !conversation.groupId->isEmpty();
}

int unreadOf(const Conversation& conversation) {
  int unread = 0;
  for (const Message& message : conversation.messages) {
    if (!message.isMine && message.status != MessageStatus::read) ++unread;
  }
  return unread;
}

}  // namespace

QList<SelectionAction> ConversationSelectionActions::actionsFor(const QList<Conversation>& selected,
                                                                const HomeSource& source) {
  QList<SelectionAction> actions;
  if (selected.size() == 1) {
    const Conversation& only = selected.first();
    if (!only.isSavedMessages() && !hasGroupId(only)) {
      if (!source.contact(only.peer)) actions.append({"saveContact", QStringLiteral("Salvar nos contatos")});
      actions.append({"contactDetails", QStringLiteral("Dados do contato")});
    }
    if (hasGroupId(only)) actions.append({"groupDetails", QStringLiteral("Dados do grupo")});
    if (!only.isSavedMessages()) {
      actions.append({"pin", only.isPinned ? QStringLiteral("Desafixar") : QStringLiteral("Fixar"), only.isPinned});
    }
  }
  const bool anyUnread = std::any_of(selected.begin(), selected.end(),
                                     [](const Conversation& c) { return unreadOf(c) > 0; });
  if (anyUnread) actions.append({"markRead", QStringLiteral("Marcar como lida")});
  const bool anyMutable = std::any_of(selected.begin(), selected.end(),
                                      [](const Conversation& c) { return !c.isSavedMessages(); });
  if (anyMutable) {
    // A selected saved-messages conversation is never muted, so it makes "all muted" false.
    const bool allMuted = !selected.isEmpty() && std::all_of(selected.begin(), selected.end(), [&](const Conversation& c) {
      return !c.isSavedMessages() && source.isMuted(c.id);
    });
    actions.append({"mute", allMuted ? QStringLiteral("Ativar notificações") : QStringLiteral("Silenciar"), allMuted});
  }
  actions.append({"delete", QStringLiteral("Apagar")});
  return actions;
}

QString ConversationSelectionActions::titleFor(int count) {
  return count == 1 ? QStringLiteral("1 conversa") : QString::number(count) + QStringLiteral(" conversas");
}

DeleteTexts ConversationSelectionActions::deleteTextsFor(int n, int g) {
  DeleteTexts texts;
  if (n == 1) texts.title = g > 0 ? QStringLiteral("Sair do grupo e apagar?") : QStringLiteral("Apagar conversa?");
  else texts.title = QStringLiteral("Apagar ") + QString::number(n) + QStringLiteral(" conversas?");
  const QString ending = QStringLiteral(" e as conversas somem deste aparelho e dos seus outros aparelhos.");
  if (g == 0) {
    texts.body = QStringLiteral("Some deste aparelho e dos seus outros aparelhos.");
  } else if (g == n) {
    texts.body = g == 1 ? QStringLiteral("Você sai do grupo e a conversa some deste aparelho e dos seus outros aparelhos.")
                        : QStringLiteral("Você sai dos ") + QString::number(g) + QStringLiteral(" grupos") + ending;
  } else {
    texts.body = QStringLiteral("Você sai de ") +
                 (g == 1 ? QStringLiteral("1 grupo") : QString::number(g) + QStringLiteral(" grupos")) + ending;
  }
  texts.button = g > 0 ? QStringLiteral("Sair e apagar") : QStringLiteral("Apagar");
  return texts;
}

void ConversationSelectionActions::setSource(HomeSource* source) {
  if (source == _source) return;
  disconnect(_sourceConnection);
  _source = source;
  if (source) _sourceConnection = connect(source, &HomeSource::changed, this, &ConversationSelectionActions::changed);
  emit changed();
}

void ConversationSelectionActions::setState(HomeState* state) {
  if (state == _state) return;
  disconnect(_stateConnection);
  _state = state;
  if (state) _stateConnection = connect(state, &HomeState::selectionChanged, this, &ConversationSelectionActions::changed);
  emit changed();
}

QList<Conversation> ConversationSelectionActions::_selected() const {
  QList<Conversation> selected;
  if (!_source || !_state) return selected;
  for (const QString& key : _state->selectedConversations()) {
    if (std::optional<Conversation> conversation = _source->conversation(key)) selected.append(*conversation);
  }
  return selected;
}

QString ConversationSelectionActions::title() const {
  return titleFor(_state ? int(_state->selectedConversations().size()) : 0);
}

QVariantList ConversationSelectionActions::actionList() const {
  QVariantList list;
  if (!_source || !_state || _state->selectedConversations().isEmpty()) return list;
  for (const SelectionAction& action : actionsFor(_selected(), *_source)) {
    list.append(QVariantMap{{"id", action.id}, {"label", action.label}, {"active", action.active}});
  }
  return list;
}

void ConversationSelectionActions::trigger(const QString& id, bool wide) {
  if (!_source || !_state) return;
  const QList<Conversation> selected = _selected();
  if (id == QLatin1String("delete")) {
    emit deleteRequested();
    return;
  }
  if (id == QLatin1String("markRead")) {
    for (const QString& key : _state->selectedConversations()) _source->markRead(key);
    _state->clearConversationSelection();
    return;
  }
  if (id == QLatin1String("mute")) {
    const QList<SelectionAction> actions = actionsFor(selected, *_source);
    const auto mute = std::find_if(actions.begin(), actions.end(), [](const SelectionAction& a) { return a.id == "mute"; });
    const bool allMuted = mute != actions.end() && mute->active;
    for (const Conversation& conversation : selected) {
      if (!conversation.isSavedMessages()) {
        QCoro::connect(_source->setMuted(conversation.id, !allMuted), this, [] {});
      }
    }
    _state->clearConversationSelection();
    return;
  }
  if (selected.size() != 1) return;
  const Conversation only = selected.first();
  _state->clearConversationSelection();
  if (id == QLatin1String("pin")) {
    _source->togglePin(only.id);
  } else if (id == QLatin1String("saveContact")) {
    emit addContactRequested(only.peer);
  } else if (id == QLatin1String("contactDetails")) {
    if (wide) {
      _state->setSelectedConversationId(only.id);
      _state->setSidePanel(QStringLiteral("contact"), only.peer, only.name);
    } else {
      emit contactDetailsRequested(only.peer, only.name);
    }
  } else if (id == QLatin1String("groupDetails") && only.groupId) {
    if (wide) {
      _state->setSelectedConversationId(only.id);
      _state->setSidePanel(QStringLiteral("group"), *only.groupId);
    } else {
      emit groupDetailsRequested(*only.groupId);
    }
  }
}

QStringList ConversationSelectionActions::groupsToLeave() const {
  QStringList groups;
  if (!_source || !_state) return groups;
  for (const QString& key : _state->selectedConversations()) {
    const std::optional<Conversation> conversation = _source->conversation(key);
    if (!conversation || !hasGroupId(*conversation)) continue;
    const std::optional<Group> group = _source->group(*conversation->groupId);
    if (group && !group->isKicked) groups.append(group->id);
  }
  return groups;
}

QVariantMap ConversationSelectionActions::deleteTexts() const {
  const int n = _state ? int(_state->selectedConversations().size()) : 0;
  const DeleteTexts texts = deleteTextsFor(n, int(groupsToLeave().size()));
  return {{"title", texts.title}, {"body", texts.body}, {"button", texts.button}};
}

void ConversationSelectionActions::confirmDelete() { QCoro::connect(deleteSelected(), this, [] {}); }

QCoro::Task<void> ConversationSelectionActions::deleteSelected() {
  if (!_source || !_state) co_return;
  QPointer<ConversationSelectionActions> self(this);
  QPointer<HomeSource> source = _source;
  const QStringList keys = _state->selectedConversations();
  const QStringList groups = groupsToLeave();
  _state->clearConversationSelection();
  // A group I am still in keeps its conversation: gone from here, I would look out of it while
  // its members go on counting me in.
  QStringList kept;
  for (const QString& groupId : groups) {
    const bool left = co_await source->leaveGroup(groupId);
    if (!source) co_return;
    if (left) continue;
    for (const QString& key : keys) {
      const std::optional<Conversation> conversation = source->conversation(key);
      if (conversation && conversation->groupId == groupId) kept.append(key);
    }
  }
  QStringList gone = keys;
  for (const QString& key : std::as_const(kept)) gone.removeAll(key);
  if (!kept.isEmpty()) {
    SnackBars::instance().show(kept.size() == 1 ? QStringLiteral("Não foi possível sair do grupo; a conversa continua aqui.")
                                                : QStringLiteral("Não foi possível sair de %1 grupos; as conversas continuam aqui.")
                                                      .arg(kept.size()),
                               SnackBars::Failure);
  }
  if (gone.isEmpty()) co_return;
  source->deleteConversations(gone);
  if (!self) co_return;
  const int n = int(gone.size());
  emit deleted(n, n == 1 ? QStringLiteral("Conversa apagada.") : QString::number(n) + QStringLiteral(" conversas apagadas."));
}

}  // namespace brindamel
