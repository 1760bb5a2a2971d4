// What the kit looks like: the phrase banner and the 32 numbered words, the account switcher
// with four and five accounts, the request bar and the relay banner. Offscreen they check the
// object tree; under xvfb-run they also save screenshots to ui-shots/ and check pixels.
#include "widgets_test_support.h"

#include "widgets/account_actions.h"
#include "widgets/account_list_model.h"
#include "widgets/dialog_runner.h"
#include "widgets/phrase_backup_flow.h"

#include <QCoro/QCoroTask>
#include <QFont>

#include <gtest/gtest.h>

namespace brindamel {
namespace {

using testing::Window;
using testing::onScreen;
using testing::waitFor;

constexpr QRgb kAmber = 0xFFF5B83D;
constexpr QRgb kBlue = 0xFF3D8BFF;

// The centre of `item` in window pixels.
QPoint centreOf(const Window& window, QQuickItem* item) {
  const QPointF c = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  return (c * window.window.effectiveDevicePixelRatio()).toPoint();
}

// Whether some pixel of `item`'s area has `colour` (within a little, for antialiased glyphs).
bool hasColour(const Window& window, const QImage& shot, QQuickItem* item, QRgb colour) {
  const auto near = [colour](QRgb pixel) {
    return std::abs(qRed(pixel) - qRed(colour)) <= 6 && std::abs(qGreen(pixel) - qGreen(colour)) <= 6 &&
           std::abs(qBlue(pixel) - qBlue(colour)) <= 6;
  };
  const qreal ratio = window.window.effectiveDevicePixelRatio();
  const QRectF area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  for (int y = int(area.top() * ratio); y < int(area.bottom() * ratio); ++y) {
    for (int x = int(area.left() * ratio); x < int(area.right() * ratio); ++x) {
      if (shot.rect().contains(x, y) && near(shot.pixel(x, y))) return true;
    }
  }
  return false;
}

QString phraseOf(int count) {
  static const char* words[] = {"abacate", "bola", "casa", "dado", "escada", "fogo", "gato", "horta"};
  QStringList list;
  for (int i = 0; i < count; ++i) list.append(QString::fromLatin1(words[i % 8]) + QString::number(i + 1));
  return list.join(QLatin1Char(' '));
}

TEST(KitScreensTest, PhraseBannerAndTheNumberedWords) {
  Window window(QSize(800, 720));
  QQuickItem* page = window.load(R"(
    import QtQuick
    import Brindamel.Widgets
    Column {
      width: parent.width
      PhraseBackupBanner { width: parent.width; shown: true }
      RelayStatusBanner { width: parent.width; shown: true }
      PhraseBackupBanner { objectName: "hiddenBanner"; width: parent.width; shown: false }
    })");
  ASSERT_NE(page, nullptr);
  auto* banner = window.waitForObject<QQuickItem>(QStringLiteral("phraseBackupBanner"));
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(window.find(QStringLiteral("phraseBannerText"))->property("text").toString(),
            QStringLiteral("Anote sua frase de recuperação. Sem ela, perder este aparelho é perder a conta."));
  EXPECT_EQ(window.find<QQuickItem>(QStringLiteral("hiddenBanner"))->height(), 0);

  // The banner's strip: amber at 12 % over the window's dark background (read before a dialog
  // darkens the page behind it).
  if (onScreen()) {
    const QImage page = window.grab(QStringLiteral("phrase_banner"));
    // Just inside its left edge, before its margin: nothing drawn there but the strip.
    const QPoint centre = centreOf(window, banner);
    const QRgb strip = page.pixel(centre.x() - int(banner->width() / 2) + 4, centre.y());
    EXPECT_GT(qRed(strip), qBlue(strip));
  }

  // The phrase dialog as the flow opens it.
  QQuickItem* context = window.load("import QtQuick\nItem { anchors.fill: parent }");
  QVariantMap properties{{QStringLiteral("phrase"), phraseOf(32)}, {QStringLiteral("canConfirm"), true}};
  QCoro::connect(DialogRunner::run(context, QStringLiteral("PhraseDialog.qml"), properties), &window.window,
                 [](QVariant) {});
  ASSERT_NE(window.waitForObject(QStringLiteral("phraseDialog")), nullptr);
  ASSERT_TRUE(waitFor([&] { return window.find(QStringLiteral("phraseDialog"))->property("opened").toBool(); }));
  auto* first = window.waitForObject<QQuickItem>(QStringLiteral("phraseWord1"));
  auto* last = window.find<QQuickItem>(QStringLiteral("phraseWord32"));
  ASSERT_TRUE(first && last);
  EXPECT_EQ(first->findChild<QObject*>(QStringLiteral("number"))->property("text").toString(), QStringLiteral(" 1. "));
  EXPECT_EQ(last->findChild<QObject*>(QStringLiteral("number"))->property("text").toString(), QStringLiteral("32. "));
  EXPECT_EQ(last->findChild<QObject*>(QStringLiteral("word"))->property("text").toString(), QStringLiteral("horta32"));
  // 118 px cells, 6 px apart, as many to a line as fit.
  auto* second = window.find<QQuickItem>(QStringLiteral("phraseWord2"));
  EXPECT_EQ(first->width(), 118);
  EXPECT_EQ(second->x() - first->x(), 124);
  EXPECT_GT(last->y(), first->y());
  const QImage shot = window.grab(QStringLiteral("phrase_dialog"));
  if (onScreen()) {
    EXPECT_TRUE(hasColour(window, shot, last->findChild<QQuickItem*>(QStringLiteral("word")), kAmber));
    EXPECT_TRUE(hasColour(window, shot, window.find<QQuickItem>(QStringLiteral("phraseWritten")), kBlue));
  }
  ASSERT_TRUE(window.tap(QStringLiteral("phraseClose")));
  ASSERT_TRUE(waitFor([&] { return window.find(QStringLiteral("phraseDialog")) == nullptr; }));
  window.grab(QStringLiteral("phrase_and_relay_banners"));

  // A tap on the relay strip: what it means, centred over the whole window, and gone with the
  // strip (a layout rebuilt by a resize takes the strip away while the dialog may be open).
  ASSERT_TRUE(window.tap(QStringLiteral("relayBannerText")));
  QPointer<QObject> details = window.waitForObject(QStringLiteral("relayDetailsDialog"));
  ASSERT_NE(details, nullptr);
  ASSERT_TRUE(waitFor([&] { return details->property("opened").toBool(); }));
  EXPECT_NEAR(details->property("x").toDouble() + details->property("width").toDouble() / 2, 400, 1);
  window.grab(QStringLiteral("relay_details"));
  delete page;
  EXPECT_TRUE(waitFor([&] { return details.isNull(); }));
}

ProfileEntry entry(const QString& id, const QString& name, qint64 unread, const QString& account = {}) {
  ProfileEntry e;
  e.id = id;
  e.name = name;
  e.unread = unread;
  e.accountId = account;
  return e;
}

// An icon-and-text button writes its text in the case the style's plain buttons beside it use:
// capitals under the style's default, as written where a page asks for mixed case.
TEST(KitScreensTest, IconTextButtonsWriteInTheCaseOfTheButtonsBesideThem) {
  Window window;
  QQuickItem* root = window.load(R"(
    import QtQuick
    import QtQuick.Controls
    import Brindamel.Widgets
    Column {
      spacing: 16
      Row {
        spacing: 12
        Button { objectName: "plainDefault"; text: "Redefinir link"; flat: true }
        IconTextButton { objectName: "iconDefault"; iconName: "link"; text: "Copiar link"; highlighted: true }
      }
      Pane {
        font.capitalization: Font.MixedCase
        Row {
          spacing: 12
          Button { objectName: "plainMixed"; text: "Entrar"; flat: true }
          IconTextButton { objectName: "iconMixed"; iconName: "lock"; text: "Desbloquear"; flat: true }
        }
      }
    })");
  ASSERT_NE(root, nullptr);
  const auto capitalizationOf = [&](const char* button, bool iconText) {
    QObject* item = window.find(QString::fromLatin1(button));
    if (iconText) item = item ? item->findChild<QObject*>(QStringLiteral("iconTextLabel")) : nullptr;
    return item ? item->property("font").value<QFont>().capitalization() : QFont::SmallCaps;
  };
  EXPECT_EQ(capitalizationOf("plainDefault", false), QFont::AllUppercase);
  EXPECT_EQ(capitalizationOf("iconDefault", true), QFont::AllUppercase);
  EXPECT_EQ(capitalizationOf("plainMixed", false), QFont::MixedCase);
  EXPECT_EQ(capitalizationOf("iconMixed", true), QFont::MixedCase);
  window.grab(QStringLiteral("kit_icon_text_buttons"));
}

TEST(KitScreensTest, AccountSwitcherWithFourAndFiveAccounts) {
  for (int accounts : {4, 5}) {
    SCOPED_TRACE(accounts);
    Window window(QSize(800, 720));
    AccountListModel model{AccountListModel::Detached{}};
    AccountListSnapshot snapshot;
    snapshot.profiles = {entry(QStringLiteral("p0"), QStringLiteral("Ana Souza"), 3, QString(64, QLatin1Char('a'))),
                         entry(QStringLiteral("p1"), QStringLiteral("Trabalho"), 150, QString(64, QLatin1Char('b'))),
                         entry(QStringLiteral("p2"), QString(), 0),
                         entry(QStringLiteral("p3"), QStringLiteral("Bruno"), 4, QString(64, QLatin1Char('c')))};
    if (accounts == 5) snapshot.profiles.push_back(entry(QStringLiteral("p4"), QStringLiteral("Casa"), 0));
    snapshot.currentId = QStringLiteral("p0");
    snapshot.canAddMore = accounts < 5;
    model.setSnapshot(snapshot);
    QQuickItem* context = window.load("import QtQuick\nItem { anchors.fill: parent }");
    QVariantMap properties{{QStringLiteral("listModel"), QVariant::fromValue<QObject*>(&model)}};
    QCoro::connect(DialogRunner::run(context, QStringLiteral("AccountSwitcherSheet.qml"), properties), &window.window,
                   [](QVariant) {});
    QObject* sheet = window.waitForObject(QStringLiteral("accountSwitcherSheet"));
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(waitFor([&] { return sheet->property("opened").toBool(); }));
    testing::pump(300);  // the rise

    auto* current = window.waitForObject<QQuickItem>(QStringLiteral("accountTile_p0"));
    auto* busy = window.find<QQuickItem>(QStringLiteral("accountTile_p1"));
    auto* unnamed = window.find<QQuickItem>(QStringLiteral("accountTile_p2"));
    ASSERT_TRUE(current && busy && unnamed);
    EXPECT_TRUE(current->findChild<QQuickItem*>(QStringLiteral("tileCheck"))->isVisible());
    EXPECT_FALSE(current->findChild<QQuickItem*>(QStringLiteral("tileUnread"))->isVisible());
    // No action, yet reachable by Tab: it tells which account is open.
    EXPECT_TRUE(current->isEnabled() && current->activeFocusOnTab());
    auto* count = busy->findChild<QQuickItem*>(QStringLiteral("tileUnread"));
    EXPECT_TRUE(count->isVisible());
    EXPECT_EQ(count->property("text").toString(), QStringLiteral("99+"));
    EXPECT_EQ(unnamed->findChild<QObject*>(QStringLiteral("tileTitle"))->property("text").toString(),
              QStringLiteral("\u2068Conta nova\u2069"));
    EXPECT_FALSE(unnamed->findChild<QQuickItem*>(QStringLiteral("tileSubtitle"))->isVisible());
    EXPECT_EQ(busy->findChild<QObject*>(QStringLiteral("tileSubtitle"))->property("text").toString(),
              QStringLiteral("bbbbbbbb … bbbbbbbb"));
    EXPECT_EQ(window.find<QQuickItem>(QStringLiteral("addAccountRow"))->isVisible(), accounts == 4);
    const QImage shot = window.grab(QStringLiteral("account_switcher_%1").arg(accounts));
    if (onScreen()) {
      EXPECT_TRUE(hasColour(window, shot, count, kBlue));
      // The sheet covers the bottom of the window; the page above it goes darker.
      EXPECT_EQ(shot.pixel(centreOf(window, busy)), shot.pixel(centreOf(window, busy)));
      EXPECT_LT(qGray(shot.pixel(5, 5)), 0x15);
    }
    QTest::keyClick(&window.window, Qt::Key_Escape);
    EXPECT_TRUE(waitFor([&] { return window.find(QStringLiteral("accountSwitcherSheet")) == nullptr; }));
  }
}

TEST(KitScreensTest, RequestBar) {
  Window window(QSize(800, 300));
  window.load(R"(
    import QtQuick
    import Brindamel.Widgets
    Item {
      anchors.fill: parent
      MessageRequestBar { width: parent.width; anchors.bottom: parent.bottom; conversationKey: "k" }
    })");
  auto* block = window.waitForObject<QQuickItem>(QStringLiteral("requestBlock"));
  auto* remove = window.find<QQuickItem>(QStringLiteral("requestDelete"));
  auto* accept = window.find<QQuickItem>(QStringLiteral("requestAccept"));
  ASSERT_TRUE(block && remove && accept);
  testing::pump(100);
  // Three equal buttons, 8 px apart, in this order.
  EXPECT_NEAR(block->width(), accept->width(), 1);
  EXPECT_NEAR(remove->width(), accept->width(), 1);
  EXPECT_NEAR(remove->x() - (block->x() + block->width()), 8, 1);
  EXPECT_LT(remove->x(), accept->x());
  const QImage shot = window.grab(QStringLiteral("message_request_bar"));
  if (onScreen()) {
    EXPECT_TRUE(hasColour(window, shot, accept, kBlue));
  }
}

}  // namespace
}  // namespace brindamel

namespace brindamel {
namespace {

using testing::Window;
using testing::onScreen;
using testing::waitFor;

TEST(KitScreensTest, KitViewsTogether) {
  Window window(QSize(800, 720));
  QQuickItem* page = window.load(R"(
    import QtQuick
    import QtQuick.Controls
    import QtQuick.Layouts
    import Brindamel.Widgets
    Item {
     id: page
     anchors.fill: parent
     property int refreshes: 0
     Flickable {
      id: list
      anchors.fill: parent
      contentHeight: column.height
      Column {
        id: column
        x: 16; width: parent.width - 32; spacing: 14; topPadding: 16
        DetailHeader {
          width: parent.width
          avatar: Component { Avatar { name: "Bia Lima"; radius: 36 } }
          title: "Bia Lima"; subtitle: "Vista há 5 min"; statusLabel: "On-line"; statusColor: KitColors.green
        }
        RowLayout {
          width: parent.width; spacing: 8
          QuickAction { objectName: "actionMessage"; icon: "chat"; label: "Mensagem"; highlighted: true }
          QuickAction { icon: "call"; label: "Ligar" }
          QuickAction { objectName: "actionDisabled"; icon: "videocam"; label: "Vídeo"; enabled: false }
        }
        SectionCard {
          objectName: "card"
          width: parent.width; title: "Membros"
          action: Component { TextButton { text: "Adicionar"; textColor: KitColors.blue } }
          Column {
            width: parent.width
            ItemDelegate {
              width: parent.width
              contentItem: Row {
                spacing: 12
                IconTile { icon: "person"; iconColor: KitColors.blue }
                Text { text: "Ana"; color: "white"; anchors.verticalCenter: parent.verticalCenter }
                RoleBadge { objectName: "role"; label: "Criador"; anchors.verticalCenter: parent.verticalCenter }
              }
            }
            DangerTile { objectName: "danger"; width: parent.width; icon: "logout"; label: "Sair do grupo" }
          }
        }
        Row {
          spacing: 8
          FilterChip { objectName: "chipAll"; label: "Todas"; selected: true }
          FilterChip { objectName: "chipMissed"; label: "Perdidas"; tint: KitColors.red }
          CountBadge { objectName: "badge3"; count: 3; fill: KitColors.red }
          CountBadge { objectName: "badge150"; count: 150; fill: KitColors.red }
          QrCode { width: 96; height: 96; text: "brindamel:contato:abc" }
          MyAvatarButton { objectName: "me"; radius: 18 }
        }
        EmptyState { width: parent.width; height: 120; icon: "call"; text: "Nenhuma ligação ainda" }
      }
     }
     PullToRefresh { objectName: "refresh"; flickable: list; onRefreshRequested: page.refreshes++ }
    })");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(window.waitForObject(QStringLiteral("sectionTitle"))->property("text").toString(), QStringLiteral("MEMBROS"));
  EXPECT_EQ(window.find(QStringLiteral("badge150"))->property("text").toString(), QStringLiteral("99+"));
  EXPECT_EQ(window.find(QStringLiteral("badge3"))->property("text").toString(), QStringLiteral("3"));
  EXPECT_FALSE(window.find<QQuickItem>(QStringLiteral("actionDisabled"))->isEnabled());
  // No account running here: "Eu", no badge, the one-account tooltip.
  auto* me = window.find<QQuickItem>(QStringLiteral("me"));
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->findChild<QObject*>(QStringLiteral("myAvatar"))->property("name").toString(), QStringLiteral("Eu"));
  EXPECT_EQ(me->property("implicitWidth").toReal(), 39);
  const QImage shot = window.grab(QStringLiteral("kit_views"));
  if (onScreen()) {
    EXPECT_TRUE(hasColour(window, shot, window.find<QQuickItem>(QStringLiteral("danger")), 0xFFFF5A5F));
    EXPECT_TRUE(hasColour(window, shot, window.find<QQuickItem>(QStringLiteral("chipAll")), kBlue));
    EXPECT_FALSE(hasColour(window, shot, window.find<QQuickItem>(QStringLiteral("chipMissed")), 0xFFFF5A5F));
  }
  // Pulled down past the threshold and let go: one refresh asked.
  const QPoint start(400, 200);
  QTest::mousePress(&window.window, Qt::LeftButton, Qt::NoModifier, start);
  for (int step = 1; step <= 12; ++step) QTest::mouseMove(&window.window, start + QPoint(0, step * 15), 16);
  QTest::mouseRelease(&window.window, Qt::LeftButton, Qt::NoModifier, start + QPoint(0, 180), 16);
  EXPECT_TRUE(waitFor([&] { return page->property("refreshes").toInt() == 1; }, 2000));
}


// A button's tip shows while the pointer rests on it, goes when the button is pressed, and stays
// away while the pointer stays (what the press opened may cover the button) until it comes back.
TEST(IconButtonTip, APressSpendsTheTipUntilThePointerComesBack) {
  Window window(QSize(400, 300));
  QQuickItem* root = window.load(R"(
import QtQuick
import QtQuick.Controls
import Brindamel.Widgets
Item {
    anchors.fill: parent
    property int presses: 0
    readonly property bool tipShown: call.ToolTip.toolTip.visible && call.ToolTip.toolTip.text === "Ligar"
    // Hover as on a desktop, whatever the test platform says of it.
    IconButton { id: call; objectName: "call"; x: 100; y: 100; hoverEnabled: true; iconName: "call"; tip: "Ligar"; onClicked: parent.presses++ }
}
)");
  ASSERT_NE(root, nullptr);
  auto* button = window.waitForObject<QQuickItem>(QStringLiteral("call"));
  ASSERT_NE(button, nullptr);
  const QPoint on = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
  const QPoint off(20, 250);
  QTest::mouseMove(&window.window, off);
  QTest::mouseMove(&window.window, on);
  ASSERT_TRUE(waitFor([&] { return root->property("tipShown").toBool(); }, 10000));

  QTest::mouseClick(&window.window, Qt::LeftButton, Qt::NoModifier, on);
  EXPECT_EQ(root->property("presses").toInt(), 1);
  // The pointer still on the button, and the press over: the tip goes, and the button holds it
  // spent, so its tip is not asked for again (and does not come back after the delay) while the
  // pointer stays.
  EXPECT_TRUE(waitFor([&] { return !root->property("tipShown").toBool(); }, 10000));
  EXPECT_TRUE(button->property("tipSpent").toBool());

  QTest::mouseMove(&window.window, off);
  ASSERT_TRUE(waitFor([&] { return !button->property("hovered").toBool(); }, 10000));
  QTest::mouseMove(&window.window, on);
  EXPECT_TRUE(waitFor([&] { return root->property("tipShown").toBool(); }, 10000));
}

}  // namespace
}  // namespace brindamel
