#include "screens/Home/home_state.h"

namespace brindamel {

int HomeState::sidePanelWidth(double windowWidth) {
  if (windowWidth > 1400) return 410;
  if (windowWidth > 1150) return 380;
  return 350;
}

void HomeState::setSearchText(const QString& text) {
  const QString query = text.trimmed().toLower();
  const bool textChanged = text != _searchText;
  const bool queryChanged = query != _searchQuery;
  _searchText = text;
  _searchQuery = query;
  if (textChanged || queryChanged) emit searchChanged();
}

void HomeState::setMissedOnly(bool value) {
  if (value == _missedOnly) return;
  _missedOnly = value;
  emit missedOnlyChanged();
}

void HomeState::setSelectedConversationId(const QString& key) {
  if (key == _selectedConversationId) return;
  _selectedConversationId = key;
  emit stageChanged();
}

void HomeState::setSelectedCallId(const QString& id) {
  if (id == _selectedCallId) return;
  _selectedCallId = id;
  emit stageChanged();
}

void HomeState::setSelectedContactId(const QString& key) {
  if (key == _selectedContactId) return;
  _selectedContactId = key;
  emit stageChanged();
}

bool HomeState::setTabIndex(int index) {
  if (index == _tabIndex || index < 0 || index > 2) return false;
  _tabIndex = index;
  const bool hadSelection = selecting();
  _selectedConversations.clear();
  _selectedContacts.clear();
  emit tabIndexChanged();
  if (hadSelection) emit selectionChanged();
  closeSidePanel();
  return true;
}

void HomeState::pageChanged(int page) {
  if (_pageAnimating || page == _tabIndex || page < 0 || page > 2) return;
  _tabIndex = page;
  const bool hadSelection = selecting();
  _selectedConversations.clear();
  _selectedContacts.clear();
  emit tabIndexChanged();
  if (hadSelection) emit selectionChanged();
}

void HomeState::toggleConversation(const QString& key) {
  if (!_selectedConversations.removeOne(key)) _selectedConversations.append(key);
  emit selectionChanged();
}

void HomeState::toggleContact(const QString& accountKey) {
  if (!_selectedContacts.removeOne(accountKey)) _selectedContacts.append(accountKey);
  emit selectionChanged();
}

void HomeState::clearConversationSelection() {
  if (_selectedConversations.isEmpty()) return;
  _selectedConversations.clear();
  emit selectionChanged();
}

void HomeState::clearContactSelection() {
  if (_selectedContacts.isEmpty()) return;
  _selectedContacts.clear();
  emit selectionChanged();
}

void HomeState::setSidePanel(const QString& type, const QString& id, const QString& name) {
  QVariantMap next;
  if (!id.isEmpty() && (type == QLatin1String("contact") || type == QLatin1String("group"))) {
    next = {{QStringLiteral("type"), type}, {QStringLiteral("id"), id}, {QStringLiteral("name"), name}};
  }
  if (next == _sidePanel) return;
  _sidePanel = next;
  emit sidePanelChanged();
}

void HomeState::toggleSidePanel(const QString& type, const QString& id, const QString& name) {
  const bool same = _sidePanel.value(QStringLiteral("type")).toString() == type &&
                    _sidePanel.value(QStringLiteral("id")).toString() == id;
  if (same) closeSidePanel();
  else setSidePanel(type, id, name);
}

void HomeState::closeSidePanel() {
  if (_sidePanel.isEmpty()) return;
  _sidePanel.clear();
  emit sidePanelChanged();
}

void HomeState::showConversation(const QString& key) {
  setTabIndex(0);
  setSelectedConversationId(key);
}

}  // namespace brindamel
