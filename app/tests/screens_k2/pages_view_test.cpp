// The pages on a real engine and window over a real service. Under xvfb-run the screenshots are
// saved to ui-shots/ in the build folder; the texts are checked through the items.
#include "screens_fixture.h"

#include "app_shell.h"
#include "services/accounts/account_manager.h"
#include "widgets/live_routes.h"
#include "widgets/snack_bars.h"
#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_relay.h"
#include "services/brindamel_service/brindamel_service_requests.h"
#include "screens/Groups/group_detail_view_model.h"
#include "screens/Media/media_actions.h"

#include <QTcpServer>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QBuffer>

namespace brindamel::testing {
namespace {

// True under the X11 platform plugin. With another plugin, such as offscreen, shot() still waits
// but grabs nothing, so the tests run the same way without pictures.
bool onScreen() { return QGuiApplication::platformName() == QStringLiteral("xcb"); }

// The service runs as the account manager's, as in the program, while a page is shown.
class PagesViewTest : public ScreensTest {
 protected:
  // The base fixture comes first, then the engine and the window; startService() is left to each
  // test, which must call it before attach().
  void SetUp() override {
    ScreensTest::SetUp();
    // The modules' QML lives in the resources. This path has to be known before show() compiles a
    // page, or "import Brindamel.Widgets" would not resolve.
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    window.setColor(QColor::fromRgba(0xFF151515));
    window.resize(900, 1100);
    window.show();
    // The result is not checked: on a platform that never reports the window as exposed, this
    // costs three seconds and the test goes on.
    waitUntil([&] { return window.isExposed(); }, std::chrono::seconds(3));
  }
  // The order matters. The page goes first, while the service its bindings read still exists; then
  // the service returns from the account manager to the fixture; the base class comes last and
  // finds the fixture owning it again.
  void TearDown() override {
    delete root;
    root = nullptr;
    // A condition that never holds turns waitUntil into a fixed pause, here 50 ms for work still
    // queued after the page is deleted. The same idiom is used below wherever there is no state to
    // wait for.
    waitUntil([] { return false; }, std::chrono::milliseconds(50));
    if (attached) service = AccountManager::instance().detach(attached);
    ScreensTest::TearDown();
  }
  // Hands the service over to the account manager. The raw pointer is taken first, because the
  // move leaves `service` empty. After this call a test reaches the service through svc(), not
  // through `service`.
  void attach() {
    attached = service.get();
    AccountManager::instance().attach(std::move(service));
  }
  // Works on both sides of attach(), so a test can prepare data before it and change data after it
  // with the same call.
  BrindamelService& svc() { return attached ? *attached : *service; }

  // Shows `page` (QML text of one item) as the first page of a navigator.
  void show(const QString& imports, const QString& page, const QString& extra = {}) {
    // The component ends with this function; the item it made lives on, with the engine behind it.
    QQmlComponent component(&engine);
    // The texts are pasted in unescaped. `page` becomes the value of initialItem, so it must be
    // one object; `extra` lands in the body of the root item, so it may hold a function, a handler
    // or a sibling of the navigator. The snack bar host is written last and is therefore painted
    // above the navigator.
    component.setData((QStringLiteral("import QtQuick\nimport QtQuick.Controls\nimport QtQuick.Controls.Material\n"
                                      "import Brindamel.Widgets\n") + imports +
                       QStringLiteral("\nItem { anchors.fill: parent; Material.theme: Material.Dark\n") + extra +
                       QStringLiteral("\n  StackView { id: navigator; objectName: \"navigator\"; anchors.fill: parent; initialItem: ") +
                       page + QStringLiteral(" }\n  SnackBarHost { anchors.fill: parent }\n}"))
                          .toUtf8(),
                      QUrl(QStringLiteral("qrc:/screens_test.qml")));
    // A failed ASSERT leaves show() but not the test that called it: the failure is recorded and
    // the caller runs on.
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    // The parent is given as an initial property, so that "anchors.fill: parent" has something to
    // fill from the start. Set after creation, it would let the page be built with no size.
    root = qobject_cast<QQuickItem*>(
        component.createWithInitialProperties({{QStringLiteral("parent"), QVariant::fromValue(window.contentItem())}}));
    ASSERT_NE(root, nullptr) << component.errorString().toStdString();
    // The visual parent and the object parent are separate links. This one makes the window's
    // content item own the root, and lets findChild() in find() reach it.
    root->setParent(window.contentItem());
    // Gives layout and queued work 100 ms before the caller reads the items.
    waitUntil([] { return false; }, std::chrono::milliseconds(100));
  }
  // Pages pushed as made objects hang in the visual tree only.
  QQuickItem* find(const char* name) const {
    // The object tree is searched first, the visual tree second. If several items share a name the
    // first found is returned, so a page left over from an earlier show() could be taken for the
    // new one.
    if (auto* item = window.contentItem()->findChild<QQuickItem*>(QString::fromLatin1(name))) return item;
    // value(0) of an empty list is a null pointer, so find() returns null for a name that exists
    // nowhere.
    return findAll(name).value(0);
  }
  // Delegates of repeaters and lists hang in the visual tree only.
  QList<QQuickItem*> findAll(const char* name) const {
    QList<QQuickItem*> found;
    // Depth first, parents before children and siblings in the order of childItems(). Hidden items
    // are included, so a count is of what exists, not of what is seen; callers that care test
    // isVisible().
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (item->objectName() == QLatin1String(name)) found.append(item);
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(window.contentItem());
    return found;
  }
  QString textOf(const char* name) const {
    QQuickItem* item = find(name);
    // A marker instead of an empty string, so that a failed comparison tells a missing item from
    // one whose text is empty.
    if (!item) return QStringLiteral("<nada>");
    const QVariant text = item->property("text");
    // An item with no "text" property at all, as opposed to an empty one, is read through its
    // "label".
    return text.isValid() ? text.toString() : item->property("label").toString();
  }
  // isVisible() is false as soon as an ancestor is hidden, but it says nothing about opacity or
  // about being scrolled out of view. A missing item gives false too, so "not shown" covers both
  // hidden and never made.
  bool shown(const char* name) const {
    QQuickItem* item = find(name);
    return item && item->isVisible();
  }
  void shot(const QString& name) {
    // Lets transitions settle before the grab. The pause comes before the platform check, so the
    // timing of a test does not depend on whether pictures are taken.
    waitUntil([] { return false; }, std::chrono::milliseconds(300));
    if (!onScreen()) return;
    const QString folder = QStringLiteral(UI_SHOTS_DIR);
    QDir().mkpath(folder);
    window.grabWindow().save(QDir(folder).filePath(name + QStringLiteral(".png")));
  }

  // Declared before the window, hence destroyed after it: whatever still hangs in the window goes
  // while its engine exists.
  QQmlEngine engine;
  QQuickWindow window;
  // Owned by the window's content item through setParent() in show(). Deleting it early, as
  // TearDown() does, also takes it off that parent, so it is not deleted twice.
  QQuickItem* root = nullptr;
  // Not owning. Null until attach() runs, which is also how TearDown() knows whether there is a
  // service to take back.
  BrindamelService* attached = nullptr;
};

TEST_F(PagesViewTest, ANonContactsPage) {
  startService();
  OtherAccount stranger;
  attach();
  show(QStringLiteral("import Brindamel.Screens.Contacts"),
       QStringLiteral("ContactDetailScreen { accountKey: \"%1\"; fallbackName: \"Dispositivo em 192.168.0.12\" }")
           .arg(stranger.account()));
  EXPECT_EQ(textOf("contactTitle"), QStringLiteral("Dispositivo em 192.168.0.12"));
  EXPECT_EQ(textOf("contactSubtitle"), QStringLiteral("Não está nos seus contatos"));
  EXPECT_EQ(textOf("contactStatus"), QStringLiteral("Offline"));
  EXPECT_TRUE(shown("saveContactTile"));
  EXPECT_FALSE(shown("deleteContactTile"));
  EXPECT_FALSE(shown("nicknameAction"));
  // The comparison minds the case: "Desbloquear" ends in "bloquear" with a small b, so it does not
  // match "Bloquear". That is what lets the same tile tell the two states apart.
  EXPECT_TRUE(textOf("blockTile").endsWith(QStringLiteral("Bloquear")));
  shot(QStringLiteral("contact_non_contact"));

  // "Bloquear" asks first; confirmed, the same page offers "Desbloquear", which acts at once.
  QMetaObject::invokeMethod(find("blockTile"), "clicked");
  // Waits for the button to exist, since the confirmation is not part of the page until it is
  // asked for.
  ASSERT_TRUE(waitUntil([&] { return find("confirmAccept") != nullptr; }, std::chrono::seconds(3)));
  EXPECT_EQ(textOf("confirmTitle"), QStringLiteral("Bloquear Dispositivo em 192.168.0.12?"));
  QMetaObject::invokeMethod(find("confirmAccept"), "clicked");
  ASSERT_TRUE(waitUntil([&] { return textOf("blockTile").endsWith(QStringLiteral("Desbloquear")); }));
  EXPECT_TRUE(svc().requests().isBlocked(stranger.account()));
  QMetaObject::invokeMethod(find("blockTile"), "clicked");
  // No wait here: the click's handlers run inside invokeMethod, so the tile must already read
  // "Bloquear" when it returns.
  EXPECT_TRUE(textOf("blockTile").endsWith(QStringLiteral("Bloquear")));
  EXPECT_FALSE(svc().requests().isBlocked(stranger.account()));
}

// In the side panel's width at the default window height the contact page is taller than its
// pane: it scrolls, so the last entries ("Bloquear") can be reached.
TEST_F(PagesViewTest, AContactPageTallerThanItsPaneScrolls) {
  startService();
  OtherAccount friendAccount;
  addContact(friendAccount, QStringLiteral("Dora"));
  attach();
  // Resized before show(), so the page is laid out in the small pane from the beginning.
  window.resize(390, 640);
  waitUntil([&] { return window.height() == 640; }, std::chrono::seconds(3));
  show(QStringLiteral("import Brindamel.Screens.Contacts"),
       QStringLiteral("ContactDetailScreen { accountKey: \"%1\" }").arg(friendAccount.account()));
  QQuickItem* scroll = find("contactDetailScroll");
  ASSERT_NE(scroll, nullptr);
  // The scroll view's contentItem is the flickable that carries contentHeight and contentY; the
  // scroll view itself has the name but not the position.
  auto* flickable = scroll->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(flickable, nullptr);
  const double viewHeight = flickable->height();
  ASSERT_GT(flickable->property("contentHeight").toDouble(), viewHeight);
  QQuickItem* block = find("blockTile");
  ASSERT_NE(block, nullptr);
  // Measured in the flickable's own frame, not in that of its moving content, so the value falls
  // as the page scrolls. With content 900 high in a view of 600, a tile ending at 880 reads 880 at
  // first and 580 at the end of the scroll.
  const auto bottomInView = [&] { return block->mapToItem(flickable, QPointF(0, block->height())).y(); };
  EXPECT_GT(bottomInView(), viewHeight) << "below the pane before scrolling";
  // Content height minus view height is the furthest position that still fills the view.
  flickable->setProperty("contentY", flickable->property("contentHeight").toDouble() - viewHeight);
  waitUntil([] { return false; }, std::chrono::milliseconds(100));
  // One pixel of slack for rounding in the layout.
  EXPECT_LE(bottomInView(), viewHeight + 1);
  shot(QStringLiteral("contact_page_scrolled"));
}

// The wide layout shows a contact as a pane beside the list, outside any navigator: its rows
// open their pages on the application's navigator.
TEST_F(PagesViewTest, AContactPaneOpensItsPagesOnTheApplicationsNavigator) {
  startService();
  OtherAccount friendAccount;
  addContact(friendAccount, QStringLiteral("Dora"));
  attach();
  // The navigator starts with an empty item, and the pane is its sibling, as in the wide layout.
  // Both lie in the same parent, so z: 1 keeps the pane on top although the navigator is written
  // after it.
  show(QStringLiteral("import Brindamel.Screens.Contacts"), QStringLiteral("Item {}"),
       QStringLiteral("Component.onCompleted: AppNavigatorKey.navigator = navigator\n"
                      "ContactDetailScreen { z: 1; width: 390; height: parent.height; accountKey: \"%1\"; "
                      "closeCallback: function() {} }")
           .arg(friendAccount.account()));
  auto* navigator = qobject_cast<QQuickItem*>(find("navigator"));
  ASSERT_NE(navigator, nullptr);
  ASSERT_NE(find("safetyTile"), nullptr);
  QMetaObject::invokeMethod(find("safetyTile"), "clicked");
  // Depth 2 is the empty first item plus the page the tile opened.
  EXPECT_TRUE(waitUntil([&] { return navigator->property("depth").toInt() == 2; }, std::chrono::seconds(30)));
  // The pane goes (a resize rebuilds the wide layout it stands in); the page it opened stays whole.
  QPointer<QQuickItem> opened = navigator->property("currentItem").value<QQuickItem*>();
  ASSERT_NE(opened, nullptr);
  // Deleted outright, as a rebuilt layout would do it. The QPointer turns null if the opened page
  // goes along with the pane.
  delete find("contactDetailScreen");
  ASSERT_FALSE(opened.isNull());
  // Outliving the pane is not enough: a page made in the pane's context would still stand there
  // with an invalid context, and its bindings would no longer work.
  EXPECT_TRUE(qmlContext(opened)->isValid()) << "the page lost its context with the pane";
  // The key is one shared instance that outlives this test, while the navigator is deleted with
  // the root.
  AppNavigatorKey::instance().setNavigator(nullptr);
}

// A contact key made of "group_" and a group's id, here "g1", leads the contact page to show the
// group page in its place. The back arrow is expected although a closeCallback is given.
TEST_F(PagesViewTest, AGroupKeyShowsTheGroupWithoutClose) {
  startService();
  const QString me = svc().accountKey();
  addGroup(QStringLiteral("g1"), QStringLiteral("Turma"), me, {me}, {});
  attach();
  show(QStringLiteral("import Brindamel.Screens.Contacts"),
       QStringLiteral("ContactDetailScreen { accountKey: \"group_g1\"; closeCallback: function() {} }"));
  ASSERT_TRUE(shown("groupDetailScreen"));
  EXPECT_EQ(textOf("groupTitle"), QStringLiteral("Turma"));
  EXPECT_EQ(find("groupClose")->property("iconName").toString(), QStringLiteral("arrow_back"))
      << "a back arrow, not \"Fechar\"";
  EXPECT_FALSE(shown("contactTitle"));
}

TEST_F(PagesViewTest, AKickedAdminsGroupPage) {
  startService();
  const QString me = svc().accountKey();
  OtherAccount creator, member;
  addContact(member, QStringLiteral("Gabi"));
  // The user is among the admins and kicked at once: the checks below hold only if being kicked
  // outweighs the admin's key.
  addGroup(QStringLiteral("g2"), QStringLiteral("Vizinhos da rua"), creator.account(), {creator.account(), me},
           {creator.account(), member.account()}, /*kicked=*/true);
  attach();
  show(QStringLiteral("import Brindamel.Screens.Groups"), QStringLiteral("GroupDetailScreen { groupId: \"g2\" }"));
  EXPECT_EQ(textOf("groupStatus"), QStringLiteral("Você foi removido deste grupo"));
  EXPECT_FALSE(shown("editGroup"));
  EXPECT_FALSE(shown("groupAddAction"));
  EXPECT_FALSE(shown("addMemberTile"));
  // Stricter than shown(): the badge must not even exist, whereas the other controls may exist
  // hidden.
  EXPECT_EQ(find("cameraBadge"), nullptr);
  for (QQuickItem* menu : findAll("memberMenuButton")) EXPECT_FALSE(menu->isVisible());
  // The creator is in both lists but has one row: creator, user and member make three.
  EXPECT_EQ(findAll("memberRow").size(), 3);
  EXPECT_TRUE(textOf("exitTile").endsWith(QStringLiteral("Apagar grupo deste aparelho")));
  shot(QStringLiteral("group_kicked_admin"));

  // A member's row opens that member's contact page; the user's own row opens nothing.
  QQuickItem* navigator = find("navigator");
  const QList<QQuickItem*> rows = findAll("memberRow");
  // The rows are ordered by rank: the user first, then the creator, then the plain member. So
  // rows[0] is the user's own and rows[2] is Gabi's.
  QMetaObject::invokeMethod(rows[0], "clicked");
  EXPECT_EQ(navigator->property("depth").toInt(), 1);
  QMetaObject::invokeMethod(rows[2], "clicked");
  ASSERT_TRUE(waitUntil([&] { return navigator->property("depth").toInt() == 2; }));
  ASSERT_TRUE(waitUntil([&] { return textOf("contactTitle") == QStringLiteral("Gabi"); }));
}

// The quick actions under a group's header each hold their own icon and label, and no other
// text or icon of the page lies over a tile: for an admin (three tiles) and for a member (two),
// at a side panel's width and at a page's; as a page, as a page that has no width when it is
// made and takes it as its navigator is laid out, in a panel made while closed and hidden that
// then opens, behind a contact key that names the group, and on a page shown while the user is
// made an admin (the third tile comes then).
TEST_F(PagesViewTest, TheGroupsQuickActionsHoldTheirOwnIcons) {
  startService();
  const QString me = svc().accountKey();
  OtherAccount creator;
  addGroup(QStringLiteral("ga"), QStringLiteral("Turma"), me, {me}, {});
  // "gp" and "gq" serve one case each, because promoting the user changes a group for good; "gm"
  // has to stay a group the user does not administer for all of its cases.
  for (const char* id : {"gm", "gp", "gq"}) {
    addGroup(QString::fromLatin1(id), QStringLiteral("Vizinhos"), creator.account(), {creator.account()}, {creator.account()});
  }
  attach();
  enum class Shown { page, sizedLate, panel, contactKey };
  struct Case {
    const char* group;
    int width;
    Shown shown;
    // The user is made an admin while the page is already shown; `tiles` is what is expected after
    // that.
    bool promoted;
    QStringList tiles;
  };
  const QStringList all{"groupChatAction", "groupMuteAction", "groupAddAction"};
  const QStringList member{"groupChatAction", "groupMuteAction"};
  for (const Case& c : {Case{"ga", 390, Shown::page, false, all}, Case{"ga", 900, Shown::page, false, all},
                        Case{"gm", 390, Shown::page, false, member}, Case{"gm", 900, Shown::page, false, member},
                        Case{"ga", 250, Shown::sizedLate, false, all}, Case{"ga", 900, Shown::sizedLate, false, all},
                        Case{"gm", 390, Shown::sizedLate, false, member},
                        Case{"ga", 390, Shown::panel, false, all}, Case{"gm", 900, Shown::panel, false, member},
                        Case{"ga", 390, Shown::contactKey, false, all}, Case{"gm", 390, Shown::contactKey, false, member},
                        Case{"gp", 390, Shown::page, true, all}, Case{"gq", 900, Shown::panel, true, all}}) {
    // Names the case in failures and in the picture's file name: group, width, number of the Shown
    // value. The last case gives "gq_900_2_promoted".
    const std::string label = std::string(c.group) + "_" + std::to_string(c.width) + "_" +
                              std::to_string(int(c.shown)) + (c.promoted ? "_promoted" : "");
    SCOPED_TRACE(label);
    // The previous case's page has to go before the next is shown, or find() could return its
    // tiles.
    delete root;
    root = nullptr;
    window.resize(c.width, 1100);
    ASSERT_TRUE(waitUntil([&] { return window.width() == c.width; }, std::chrono::seconds(10)));
    const QString page = c.shown == Shown::contactKey
        ? QStringLiteral("ContactDetailScreen { accountKey: \"group_%1\"; width: %2; height: parent.height }")
        : QStringLiteral("GroupDetailScreen { groupId: \"%1\"; width: %2; height: parent.height }");
    // For sizedLate the width is a binding, such as "parent.width > 0 ? 250 : 0", so the page is
    // made without a width and gets one once the navigator has its own.
    const QString width = c.shown == Shown::sizedLate ? QStringLiteral("parent.width > 0 ? %1 : 0").arg(c.width)
                                                      : QString::number(c.width);
    // Both places are filled by one arg() call, so nothing inside the first text is taken for a
    // place of the second.
    const QString item = page.arg(QLatin1String(c.group), width);
    show(QStringLiteral("import Brindamel.Screens.Groups\nimport Brindamel.Screens.Contacts"),
         c.shown == Shown::panel ? QStringLiteral("Item { Item { objectName: \"panel\"; width: 0; height: parent.height; "
                                                  "visible: width > 0; clip: true; %1 } }").arg(item)
                                 : item);
    if (c.shown == Shown::panel) {
      ASSERT_NE(find("panel"), nullptr);
      // Opens the panel: its visible binding follows the width, so the page inside, made hidden at
      // width 0, appears now.
      find("panel")->setWidth(c.width);
    }
    QQuickItem* screen = find("groupDetailScreen");
    ASSERT_NE(screen, nullptr);
    // Being visible is not enough here, as a tile can be visible before the layout has given it a
    // width.
    ASSERT_TRUE(waitUntil([&] { return shown("groupChatAction") && find("groupChatAction")->width() > 0; }));
    if (c.promoted) {
      // The third tile must be absent first, or its presence later would prove nothing about the
      // change.
      ASSERT_FALSE(shown("groupAddAction"));
      svc().groupsById[QString::fromLatin1(c.group)].adminPubkeys.append(me);
      // Editing the group's data directly tells nobody; _notify() is what makes the open page read
      // it again.
      svc()._notify();
      ASSERT_TRUE(waitUntil([&] { return shown("groupAddAction"); }));
    }
    EXPECT_EQ(shown("groupAddAction"), c.tiles.contains(QStringLiteral("groupAddAction")));
    shot(QStringLiteral("group_quick_actions_") + QString::fromStdString(label));

    QList<QQuickItem*> texts;
    // Collects every text that can be seen, passing over a whole branch when its top is hidden or
    // fully transparent. Icons are caught too, being text items themselves, which is why each tile
    // is expected to hold two. The class is asked for by name because its type is private to Qt
    // Quick.
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (!item->isVisible() || item->opacity() == 0) return;
      if (item->inherits("QQuickText") && item->width() > 0 && !item->property("text").toString().isEmpty()) texts << item;
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(screen);
    const auto sceneRect = [](QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); };
    for (const QString& name : c.tiles) {
      SCOPED_TRACE(name.toStdString());
      QQuickItem* tile = find(name.toLatin1().constData());
      ASSERT_NE(tile, nullptr);
      // Widened by half a pixel on each side for fractional positions: a tile from 10 to 110
      // accepts a text from 9.5 to 110.5.
      const QRectF box = sceneRect(tile).adjusted(-0.5, -0.5, 0.5, 0.5);
      int own = 0;
      for (QQuickItem* text : texts) {
        const QRectF rect = sceneRect(text);
        if (!rect.intersects(box)) continue;
        const bool inTile = tile->isAncestorOf(text);
        // Fails in two ways: a text from elsewhere on the page touches the tile, or the tile's own
        // text sticks out of it.
        EXPECT_TRUE(inTile && box.contains(rect))
            << text->property("text").toString().toStdString() << " at " << rect.x() << "," << rect.y() << " "
            << rect.width() << "x" << rect.height() << " over the tile at " << box.x() << "," << box.y();
        own += inTile;
      }
      // Also catches a tile's own text that lies wholly outside: the loop passes over it as not
      // intersecting, and the count then falls short of two.
      EXPECT_EQ(own, 2) << "its icon and its label";
    }
  }
}

TEST_F(PagesViewTest, TheIdentityPage) {
  startService();
  svc().username = QStringLiteral("Helena");
  attach();
  show(QStringLiteral("import Brindamel.Screens.Profile"), QStringLiteral("IdentityScreen {}"));
  EXPECT_EQ(textOf("identityName"), QStringLiteral("Helena"));
  EXPECT_FALSE(shown("removeAvatar"));
  EXPECT_FALSE(shown("accountIdText")) << "the fold starts closed";
  EXPECT_TRUE(find("copyLink")->isEnabled());
  const QString link = find("qrCode")->property("text").toString();
  EXPECT_TRUE(link.startsWith(QStringLiteral("http"))) << link.toStdString();
  shot(QStringLiteral("identity"));

  // A blank name keeps the dialog open; a name with blanks around it is saved without them.
  QMetaObject::invokeMethod(find("editName"), "clicked");
  // A dialog is an object but not an item, so find() cannot see it; its fields are items and can
  // be found once it is open. "opened" turns true after the opening transition has ended.
  QObject* dialog = root->findChild<QObject*>(QStringLiteral("nameDialog"));
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }));
  EXPECT_EQ(find("nameField")->property("text").toString(), QStringLiteral("Helena"));
  find("nameField")->setProperty("text", QStringLiteral("   "));
  QMetaObject::invokeMethod(find("saveName"), "clicked");
  EXPECT_TRUE(dialog->property("visible").toBool());
  find("nameField")->setProperty("text", QStringLiteral("  Helena Lima "));
  QMetaObject::invokeMethod(find("saveName"), "clicked");
  ASSERT_TRUE(waitUntil([&] { return textOf("identityName") == QStringLiteral("Helena Lima"); }));
  EXPECT_TRUE(waitUntil([&] { return !dialog->property("visible").toBool(); }));

  svc().requests().resetMyContactLink();
  // Compared with the link read when the page was first shown. No wait and no explicit _notify():
  // the reset itself has to reach the code on the page.
  EXPECT_NE(find("qrCode")->property("text").toString(), link);
  // Without a link yet the card waits and there is nothing to copy.
  svc().myDeviceList.reset();
  svc()._notify();
  EXPECT_FALSE(shown("qrCode"));
  EXPECT_TRUE(shown("qrBusy"));
  EXPECT_FALSE(find("copyLink")->isEnabled());
}

TEST_F(PagesViewTest, APastedKeyOpensThePreviewAndAnythingElseANotice) {
  startService();
  OtherAccount other;
  attach();
  // A function on the root item gives C++ a way to the routes with the navigator's id in scope; no
  // page is opened until it is called.
  show(QStringLiteral("import Brindamel.Screens.Contacts"), QStringLiteral("Item {}"),
       QStringLiteral("function preview(text) { ContactPreviewRoutes.openFromPayload(navigator, text) }"));
  QQuickItem* navigator = find("navigator");
  // No card: a notice (queued behind any earlier one) and no page.
  QMetaObject::invokeMethod(root, "preview", Q_ARG(QVariant, QStringLiteral("não é um cartão")));
  // For something that must not happen there is no state to wait for; a page that came a moment
  // late would be missed without this pause.
  waitUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(navigator->property("depth").toInt(), 1);

  QMetaObject::invokeMethod(root, "preview", Q_ARG(QVariant, other.account()));
  ASSERT_TRUE(waitUntil([&] { return navigator->property("depth").toInt() == 2; }));
  // A bare account key carries neither a name nor devices, so the preview falls back to its
  // placeholders.
  EXPECT_EQ(textOf("previewName"), QStringLiteral("Sem nome"));
  EXPECT_EQ(textOf("previewDevicesValue"), QStringLiteral("não informados"));
  EXPECT_FALSE(shown("previewKnown"));
  QMetaObject::invokeMethod(find("previewAdd"), "clicked");
  EXPECT_EQ(textOf("previewKnown"), QStringLiteral("Adicionado aos seus contatos."));
  EXPECT_TRUE(shown("previewOpenChat"));
  shot(QStringLiteral("contact_preview_added"));
  QMetaObject::invokeMethod(find("previewOpenChat"), "clicked");
  ASSERT_TRUE(waitUntil([&] { return shown("chatScreen"); }));
  // The preview was at depth 2, so a chat pushed on top of it would have made 3.
  EXPECT_EQ(navigator->property("depth").toInt(), 2) << "the chat took the preview's place";
}

TEST_F(PagesViewTest, TwelveGroupsFillFourRowsOfThree) {
  startService();
  OtherAccount other;
  // Computed with the user's key first, while the page is given only the other account's key.
  const QString code = BrindamelFFI::instance().computeSafetyNumbers(svc().accountKey(), other.account());
  attach();
  show(QStringLiteral("import Brindamel.Screens.Profile"),
       QStringLiteral("SafetyNumberScreen { accountKey: \"%1\"; conversationName: \"Ana\" }").arg(other.account()));
  const QList<QQuickItem*> cells = findAll("safetyGroup");
  ASSERT_EQ(cells.size(), 12);
  // Reading order: row by row, left to right.
  QList<QQuickItem*> ordered = cells;
  // The visual tree does not promise reading order, so the cells are sorted by their place in the
  // window: by y, then by x within a row. Cells of one row must therefore share exactly the same
  // y.
  std::stable_sort(ordered.begin(), ordered.end(), [](QQuickItem* a, QQuickItem* b) {
    const QPointF pa = a->mapToScene({0, 0}), pb = b->mapToScene({0, 0});
    return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
  });
  QStringList read;
  // Distinct positions, rounded to whole pixels: twelve cells in a grid leave four different y and
  // three different x.
  QSet<int> rows, columns;
  for (QQuickItem* cell : ordered) {
    read << cell->property("text").toString();
    rows.insert(qRound(cell->mapToScene({0, 0}).y()));
    columns.insert(qRound(cell->mapToScene({0, 0}).x()));
  }
  // Joining with single spaces gives back the whole code, so a missing, repeated or swapped group
  // fails here.
  EXPECT_EQ(read.join(QLatin1Char(' ')), code);
  EXPECT_EQ(rows.size(), 4);
  EXPECT_EQ(columns.size(), 3);
  EXPECT_FALSE(shown("safetyBusy"));
  shot(QStringLiteral("safety_number"));
}

TEST_F(PagesViewTest, TheRequestInbox) {
  startService();
  OtherAccount one, two;
  // One incoming message and none from the user is what makes a conversation a request. The chats
  // are filled before the page exists, so it has them from its first reading and no _notify() is
  // needed.
  for (const auto& [who, name] : {std::pair{&one, QStringLiteral("~Rui")}, std::pair{&two, QStringLiteral("~Sol")}}) {
    Conversation& chat = svc().addressBook().getOrCreateConversation(who->account(), name);
    chat.insertChronological(Message(QStringLiteral("m1"), who->account(), svc().accountKey(), QStringLiteral("oi"),
                                     fromMillis(1700000000000), false, MessageStatus::read));
  }
  attach();
  show(QStringLiteral("import Brindamel.Screens.Requests"), QStringLiteral("MessageRequestsScreen {}"));
  EXPECT_EQ(findAll("requestTile").size(), 2);
  EXPECT_FALSE(shown("requestsEmpty"));
  shot(QStringLiteral("message_requests"));
}

// The entry above the conversations opens the inbox on its navigator; the inbox outlives the
// entry (a resize rebuilds the layout the entry stands in).
TEST_F(PagesViewTest, TheRequestsEntryOpensAnInboxThatOutlivesIt) {
  startService();
  OtherAccount one;
  Conversation& chat = svc().addressBook().getOrCreateConversation(one.account(), QStringLiteral("~Rui"));
  chat.insertChronological(Message(QStringLiteral("m1"), one.account(), svc().accountKey(), QStringLiteral("oi"),
                                   fromMillis(1700000000000), false, MessageStatus::read));
  attach();
  // The entry is wrapped in a plain item, which stays as the navigator's first page when the entry
  // itself is deleted further down.
  show(QStringLiteral("import Brindamel.Screens.Requests"), QStringLiteral("Item { MessageRequestsEntry { width: 400 } }"));
  auto* navigator = find("navigator");
  ASSERT_NE(navigator, nullptr);
  ASSERT_TRUE(waitUntil([&] { return shown("messageRequestsEntry"); }, std::chrono::seconds(30)));
  QMetaObject::invokeMethod(find("messageRequestsEntry"), "clicked");
  ASSERT_TRUE(waitUntil([&] { return navigator->property("depth").toInt() == 2; }, std::chrono::seconds(30)));
  QPointer<QQuickItem> inbox = navigator->property("currentItem").value<QQuickItem*>();
  ASSERT_NE(inbox, nullptr);
  delete find("messageRequestsEntry");
  // Two separate conditions again: the inbox must still exist, and its context must still be valid
  // for its bindings to run.
  ASSERT_FALSE(inbox.isNull());
  EXPECT_TRUE(qmlContext(inbox)->isValid()) << "the inbox lost its context with the entry";
  // The request is still listed, so what feeds the inbox did not go with the entry.
  EXPECT_TRUE(waitUntil([&] { return findAll("requestTile").size() == 1; }, std::chrono::seconds(30)));
}

TEST_F(PagesViewTest, TheRelaysPageWithTheDefaultAndADeadRelay) {
  startService();
  // Port 0 lets the system pick a free port. Once the server is closed nothing listens there, so
  // the address is well formed but no relay answers at it.
  QTcpServer closed;
  closed.listen(QHostAddress::LocalHost, 0);
  const QString dead = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
  closed.close();
  // The order given here is the order of the cards below: the default relay is cards[0], the dead
  // one cards[1].
  await(svc().relay().setMyRelays({BrindamelService::defaultRelay(), RelayRef(dead)}, {}));
  attach();
  show(QStringLiteral("import Brindamel.Screens.Relays"), QStringLiteral("RelaysScreen {}"));
  QList<QQuickItem*> cards;
  // The cards are looked up afresh on each try, since the delegates may be made or replaced while
  // the check of the relay runs. The size is tested before cards[1] is read, and the list from the
  // last try serves the lines that follow.
  ASSERT_TRUE(waitUntil([&] {
    cards = findAll("relayCard");
    return cards.size() == 2 && cards[1]->property("line").toString().endsWith(QStringLiteral("/v2/info não respondeu"));
  }));
  EXPECT_TRUE(cards[0]->property("line").toString().startsWith(QStringLiteral("Principal · ")));
  EXPECT_TRUE(cards[0]->property("line").toString().endsWith(QStringLiteral(" · padrão do Brindamel")));
  EXPECT_FALSE(shown("useDefaultButton"));
  EXPECT_FALSE(shown("relaysOffNotice"));
  shot(QStringLiteral("relays_default_and_dead"));

  // The dialog's own check keeps it open on an address that cannot be a relay's.
  QMetaObject::invokeMethod(find("addRelayButton"), "clicked");
  QObject* dialog = root->findChild<QObject*>(QStringLiteral("addRelayDialog"));
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }));
  // Each choice's radio circle stands clear of its texts.
  for (const char* name : {"primaryChoice", "backupChoice"}) {
    QQuickItem* choice = find(name);
    ASSERT_NE(choice, nullptr) << name;
    auto* indicator = choice->property("indicator").value<QQuickItem*>();
    QQuickItem* subtitle = choice->findChild<QQuickItem*>(QStringLiteral("choiceSubtitle"));
    ASSERT_TRUE(indicator && subtitle) << name;
    const QRectF circle = indicator->mapRectToScene(QRectF(0, 0, indicator->width(), indicator->height()));
    const QRectF text = subtitle->mapRectToScene(QRectF(0, 0, subtitle->width(), subtitle->height()));
    // No overlap alone would allow the circle on either side; the next check also fixes the side,
    // with the text ending where the circle begins or before it.
    EXPECT_FALSE(circle.intersects(text)) << name;
    EXPECT_LE(text.right(), circle.left()) << name;
  }
  shot(QStringLiteral("relays_add_dialog"));
  find("relayAddressField")->setProperty("text", QStringLiteral("http://exemplo.com.br"));
  // Stands for the Enter key in the field.
  QMetaObject::invokeMethod(find("relayAddressField"), "accepted");
  // Read without a wait: the address is judged in the dialog, before any relay is asked.
  EXPECT_EQ(dialog->property("error").toString(), QStringLiteral("Use https://… (http só para relays na sua rede local)."));
  EXPECT_TRUE(dialog->property("visible").toBool());
}


// The picker's dialog: its answers in turn, cancelled once they are used.
class PicturesInTurn final : public FileDialogs {
 public:
  explicit PicturesInTurn(QList<std::optional<QString>> answers) : _answers(std::move(answers)) {}
  QCoro::Task<std::optional<QString>> saveFile(QString, QString, QByteArray) override { co_return std::nullopt; }
  QCoro::Task<std::optional<QString>> openFile(QString) override {
    // Each call uses up the answer at the front. An empty optional in the list and an exhausted
    // list look the same to the caller: the user cancelled.
    co_return _answers.isEmpty() ? std::nullopt : _answers.takeFirst();
  }

 private:
  QList<std::optional<QString>> _answers;
};

// "Editar grupo" keeps the name being typed while the photo changes: the picker cancelled, the
// photo removed; "Salvar" then closes it. Driven by pointer and keys.
TEST_F(PagesViewTest, EditingAGroupKeepsTheTypedNameWhileThePhotoChanges) {
  startService();
  const QString me = svc().accountKey();
  addGroup(QStringLiteral("ge"), QStringLiteral("Turma"), me, {me}, {});
  QImage picture(64, 64, QImage::Format_RGB32);
  picture.fill(QColor(0x3D, 0x8B, 0xFF));
  // One answer, a cancelled pick; `picture64` does not come through the picker but is put into the
  // group further down.
  PicturesInTurn dialogs({std::nullopt});
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  picture.save(&buffer, "PNG");
  const QString picture64 = QString::fromLatin1(png.toBase64());
  setMediaFileDialogsForTesting(&dialogs);
  // The setter is given a pointer to a local object, so it has to be cleared before `dialogs`
  // goes. Being declared later, this guard is destroyed earlier, also when an ASSERT ends the test
  // halfway.
  struct Restore {
    ~Restore() { setMediaFileDialogsForTesting(nullptr); }
  } restore;
  attach();
  window.resize(420, 800);
  ASSERT_TRUE(waitUntil([&] { return window.width() == 420; }));
  show(QStringLiteral("import Brindamel.Screens.Groups"), QStringLiteral("GroupDetailScreen { groupId: \"ge\" }"));
  // A real press at the item's centre, unlike the emitted clicks above: it goes to whatever lies
  // on top at that point, so a covered button fails the test.
  const auto click = [&](const char* name) {
    QQuickItem* item = find(name);
    ASSERT_TRUE(item && item->isVisible()) << name;
    QTest::mouseClick(&window, Qt::LeftButton, {}, item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
  };
  // All conditions have to hold at the same moment. The focus is among them because the typed keys
  // go to the item that has it.
  const auto editingWith = [&](const QString& name) {
    return waitUntil([&] {
      QQuickItem* field = find("groupNameField");
      return field && field->isVisible() && field->hasActiveFocus() && field->property("text").toString() == name &&
             root->findChild<QObject*>(QStringLiteral("editGroupDialog"))->property("opened").toBool();
    });
  };
  ASSERT_TRUE(waitUntil([&] { return shown("editGroup"); }));
  click("editGroup");
  ASSERT_TRUE(editingWith(QStringLiteral("Turma")));
  // Selects the old name, so that the first typed letter replaces it: "Turma" becomes "Turma nova"
  // and not "TurmaTurma nova".
  QTest::keyClick(&window, Qt::Key_A, Qt::ControlModifier);
  for (const char typed : std::string("Turma nova")) QTest::keyClick(&window, typed);
  ASSERT_TRUE(editingWith(QStringLiteral("Turma nova")));

  // The picker cancelled: back to the dialog, the name as typed, nothing sent.
  click("changeGroupPhoto");
  ASSERT_TRUE(editingWith(QStringLiteral("Turma nova"))) << "the dialog comes back after a cancelled pick";
  // value() reads a copy and, unlike operator[], does not add an empty group if the key is
  // missing.
  EXPECT_TRUE(svc().groupsById.value(QStringLiteral("ge")).imageBase64.value_or(QString()).isEmpty());
  shot(QStringLiteral("group_edit_after_cancelled_pick"));

  // Removing the photo leaves the dialog open with the name.
  svc().groupsById[QStringLiteral("ge")].imageBase64 = picture64;
  svc()._notify();
  ASSERT_TRUE(waitUntil([&] { return shown("removeGroupPhoto"); }));
  click("removeGroupPhoto");
  ASSERT_TRUE(editingWith(QStringLiteral("Turma nova"))) << "the dialog stays, with the name";
  shot(QStringLiteral("group_edit_after_photo_removed"));

  click("saveGroupName");
  QObject* dialog = root->findChild<QObject*>(QStringLiteral("editGroupDialog"));
  EXPECT_TRUE(waitUntil([&] { return !dialog->property("visible").toBool(); }));
}


// At 420 px every text of the relays page, its hints included, stays within the window.
TEST_F(PagesViewTest, TheRelaysPageTextsStayWithinANarrowWindow) {
  startService();
  attach();
  window.resize(420, 800);
  ASSERT_TRUE(waitUntil([&] { return window.width() == 420; }));
  show(QStringLiteral("import Brindamel.Screens.Relays"), QStringLiteral("RelaysScreen {}"));
  ASSERT_TRUE(waitUntil([&] { return shown("relayGuideHint") && !findAll("relayCard").isEmpty(); }));
  shot(QStringLiteral("relays_narrow"));
  // Counted so that the test cannot pass by having walked over nothing.
  int texts = 0;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    if (!item->isVisible() || item->opacity() == 0) return;
    if (item->inherits("QQuickText") && !item->property("text").toString().isEmpty()) {
      ++texts;
      const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
      const qreal drawn = item->property("contentWidth").toReal();
      // Two ways to overflow: the item reaches past the window's edge, here beyond 420.5, or,
      // checked next, the text is drawn wider than the item that holds it.
      EXPECT_LE(box.right(), window.width() + 0.5) << item->property("text").toString().toStdString();
      EXPECT_LE(drawn, item->width() + 0.5) << item->property("text").toString().toStdString();
    }
    for (QQuickItem* child : item->childItems()) walk(child);
  };
  walk(find("navigator"));
  EXPECT_GT(texts, 5);
}

// A picture picked or removed in "Editar grupo" waits for "Salvar": "Cancelar" leaves the group's
// picture as it was and tells the members nothing; "Salvar" sends the picture with the name.
TEST_F(PagesViewTest, TheGroupEditDialogSendsItsPictureOnlyOnSave) {
  startService();
  const QString me = svc().accountKey();
  OtherAccount ana;
  addContact(ana, QStringLiteral("Ana"));
  // Ana is a member so that there is somebody a change would be told to.
  addGroup(QStringLiteral("ge"), QStringLiteral("Turma"), me, {me}, {ana.account()});
  const auto pngOf = [](QColor colour) {
    QImage picture(64, 64, QImage::Format_RGB32);
    picture.fill(colour);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return png;
  };
  const QString blue64 = QString::fromLatin1(pngOf(QColor(0x3D, 0x8B, 0xFF)).toBase64());
  // The group starts with a blue picture; the red one is the pick. Being different, each can be
  // recognised by its encoded text at every stage.
  svc().groupsById[QStringLiteral("ge")].imageBase64 = blue64;
  attach();
  window.resize(420, 800);
  ASSERT_TRUE(waitUntil([&] { return window.width() == 420; }));
  show(QStringLiteral("import Brindamel.Screens.Groups"), QStringLiteral("GroupDetailScreen { groupId: \"ge\" }"));
  // Set by editing() and read by closed(), so editing() must have succeeded before closed() is
  // called.
  QObject* dialog = nullptr;
  const auto click = [&](const char* name) {
    QQuickItem* item = find(name);
    ASSERT_TRUE(item && item->isVisible()) << name;
    QTest::mouseClick(&window, Qt::LeftButton, {}, item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
  };
  const auto editing = [&] {
    return waitUntil([&] {
      dialog = root->findChild<QObject*>(QStringLiteral("editGroupDialog"));
      return dialog && dialog->property("opened").toBool() && find("groupNameField") && find("groupNameField")->hasActiveFocus();
    });
  };
  const auto closed = [&] { return waitUntil([&] { return !dialog->property("visible").toBool(); }); };
  const auto shownPicture = [&] { return find("editGroupAvatar")->property("base64Image").toString(); };
  // The picker's answer, as the photo button's flow hands it to the page (the crop screen is
  // tested on its own).
  const QString red64 = QString::fromLatin1(pngOf(QColor(0xE0, 0x30, 0x30)).toBase64());
  // Hands the picture to the page's view model by the method's name, then waits until the dialog
  // is open with the name field focused, since the typing further down relies on that focus.
  const auto pickRed = [&] {
    auto* vm = root->findChild<GroupDetailViewModel*>();
    ASSERT_NE(vm, nullptr);
    QMetaObject::invokeMethod(vm, "stageImage", Q_ARG(QString, red64));
    ASSERT_TRUE(editing());
  };
  // Counts the lines about the group's picture in the group's own conversation. With no
  // conversation yet, value() gives an empty one and the count is 0.
  const auto pictureLines = [&] {
    int lines = 0;
    for (const Message& m : svc().conversationsByKey.value(QStringLiteral("group_ge")).messages) {
      lines += m.content.contains(QStringLiteral("imagem do grupo")) ? 1 : 0;
    }
    return lines;
  };
  ASSERT_TRUE(waitUntil([&] { return shown("editGroup"); }));

  // A picture picked, then "Cancelar".
  click("editGroup");
  ASSERT_TRUE(editing());
  EXPECT_EQ(shownPicture(), blue64);
  pickRed();
  EXPECT_EQ(shownPicture(), red64) << "the dialog shows the picture it will save";
  // The pick is so far in the dialog alone; the service still has the blue one.
  EXPECT_EQ(svc().groupsById.value(QStringLiteral("ge")).imageBase64, blue64);
  shot(QStringLiteral("group_edit_picture_waiting"));
  click("cancelGroupEdit");
  ASSERT_TRUE(closed());

  // The picture removed, then "Cancelar"; opened again, the dialog shows the group's own.
  click("editGroup");
  ASSERT_TRUE(editing());
  EXPECT_EQ(shownPicture(), blue64) << "a cancelled pick is not carried into the next edit";
  click("removeGroupPhoto");
  // With the picture gone there is nothing more to remove, so the button hides as well.
  ASSERT_TRUE(waitUntil([&] { return shownPicture().isEmpty() && !find("removeGroupPhoto")->isVisible(); }));
  click("cancelGroupEdit");
  ASSERT_TRUE(closed());

  // A picture picked and the name typed, then "Salvar": both go.
  click("editGroup");
  ASSERT_TRUE(editing());
  pickRed();
  QTest::keyClick(&window, Qt::Key_A, Qt::ControlModifier);
  for (const char typed : std::string("Nova")) QTest::keyClick(&window, typed);
  click("saveGroupName");
  ASSERT_TRUE(closed());
  // The name arriving is the signal that the save went through; the picture is then read without
  // another wait, so it must not come later than the name.
  ASSERT_TRUE(waitUntil([&] { return svc().groupsById.value(QStringLiteral("ge")).name == QStringLiteral("Nova"); }));
  EXPECT_EQ(svc().groupsById.value(QStringLiteral("ge")).imageBase64, red64);
  // Two picks and one removal were made in three edits; a line for a cancelled one would raise the
  // count above 1.
  EXPECT_EQ(pictureLines(), 1) << "only the saved picture was sent";
}

}  // namespace
}  // namespace brindamel::testing
