// HomeState: what the home screen's tabs and both layouts share: the tab, the search, the two
// selections, the wide layout's chosen conversation, call and contact, and its side panel. The
// state outlives a resize across the wide threshold, so nothing is lost when the layout changes.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

class HomeState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int tabIndex READ tabIndex NOTIFY tabIndexChanged)
  Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchChanged)
  Q_PROPERTY(QString searchQuery READ searchQuery NOTIFY searchChanged)
  Q_PROPERTY(bool missedOnly READ missedOnly WRITE setMissedOnly NOTIFY missedOnlyChanged)
  Q_PROPERTY(QStringList selectedConversations READ selectedConversations NOTIFY selectionChanged)
  Q_PROPERTY(QStringList selectedContacts READ selectedContacts NOTIFY selectionChanged)
  Q_PROPERTY(bool selecting READ selecting NOTIFY selectionChanged)
  Q_PROPERTY(QString selectedConversationId READ selectedConversationId WRITE setSelectedConversationId
                 NOTIFY stageChanged)
  Q_PROPERTY(QString selectedCallId READ selectedCallId WRITE setSelectedCallId NOTIFY stageChanged)
  Q_PROPERTY(QString selectedContactId READ selectedContactId WRITE setSelectedContactId NOTIFY stageChanged)
  // {"type": "contact" | "group", "id", "name"}, or empty while the side panel is closed.
  Q_PROPERTY(QVariantMap sidePanel READ sidePanel NOTIFY sidePanelChanged)

 public:
  static constexpr double kWideFrom = 840;

  explicit HomeState(QObject* parent = nullptr) : QObject(parent) {}

  Q_INVOKABLE static bool isWide(double logicalWidth) { return logicalWidth >= kWideFrom; }
  Q_INVOKABLE static int sidePanelWidth(double windowWidth);

  int tabIndex() const { return _tabIndex; }
  QString searchText() const { return _searchText; }
  QString searchQuery() const { return _searchQuery; }
  bool missedOnly() const { return _missedOnly; }
  QStringList selectedConversations() const { return _selectedConversations; }
  QStringList selectedContacts() const { return _selectedContacts; }
  bool selecting() const { return !_selectedConversations.isEmpty() || !_selectedContacts.isEmpty(); }
  QString selectedConversationId() const { return _selectedConversationId; }
  QString selectedCallId() const { return _selectedCallId; }
  QString selectedContactId() const { return _selectedContactId; }
  QVariantMap sidePanel() const { return _sidePanel; }

  void setSearchText(const QString& text);
  void setMissedOnly(bool value);
  void setSelectedConversationId(const QString& key);
  void setSelectedCallId(const QString& id);
  void setSelectedContactId(const QString& key);

  // A change of tab empties both selections and closes the side panel; the stage's ids and the
  // search stay. The same tab changes nothing. True when the tab changed.
  Q_INVOKABLE bool setTabIndex(int index);
  // The page view reports a page: ignored while a tab switch animates it through the pages
  // between; otherwise a new page becomes the tab and empties the selections (the side panel
  // stays, as only the narrow layout swipes).
  Q_INVOKABLE void pageChanged(int page);
  Q_INVOKABLE void setPageAnimating(bool animating) { _pageAnimating = animating; }
  Q_INVOKABLE bool pageAnimating() const { return _pageAnimating; }

  Q_INVOKABLE void toggleConversation(const QString& key);
  Q_INVOKABLE void toggleContact(const QString& accountKey);
  Q_INVOKABLE void clearConversationSelection();
  Q_INVOKABLE void clearContactSelection();
  Q_INVOKABLE void clearSearch() { setSearchText(QString()); }

  // `type` is "contact" or "group"; an empty id closes the panel.
  Q_INVOKABLE void setSidePanel(const QString& type, const QString& id, const QString& name = QString());
  // Choosing the open target again closes the panel.
  Q_INVOKABLE void toggleSidePanel(const QString& type, const QString& id, const QString& name = QString());
  Q_INVOKABLE void closeSidePanel();
  // Opens a conversation in the stage from anywhere: back to the conversations tab first.
  Q_INVOKABLE void showConversation(const QString& key);

 signals:
  void tabIndexChanged();
  void searchChanged();
  void missedOnlyChanged();
  void selectionChanged();
  void stageChanged();
  void sidePanelChanged();

 private:
  int _tabIndex = 0;
  QString _searchText;
  QString _searchQuery;
  bool _missedOnly = false;
  bool _pageAnimating = false;
  QStringList _selectedConversations;
  QStringList _selectedContacts;
  QString _selectedConversationId;
  QString _selectedCallId;
  QString _selectedContactId;
  QVariantMap _sidePanel;
};

}  // namespace brindamel
