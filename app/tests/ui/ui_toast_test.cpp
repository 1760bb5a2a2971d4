// The Windows toast layer's plain parts (texts, class id, activation, paths) and the
// notification facility over it, with a stand-in for the platform: what reaches the platform
// for a notice, and how a tap that arrives on another thread reaches the gateway.
#include "../notifications/notification_test_support.h"
#include "await_task.h"

#include "platform/toast_notification_facility.h"
#include "platform/win32/toast_support.h"
#include "platform/win32/toast_xml.h"
#include "services/notification_service.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>

namespace brindamel {
namespace {

using testing::await;
using testing::waitUntil;
using namespace win32;

TEST(ToastSupportTest, ClassIdsParseInTheirTwoForms) {
  const Guid activator{0x6f1d3c52, 0x8b0e, 0x4f7a, {0x9c, 0x41, 0x2e, 0x5a, 0x7d, 0x9b, 0x3f, 0x10}};
  EXPECT_EQ(parseGuid("6f1d3c52-8b0e-4f7a-9c41-2e5a7d9b3f10"), activator);
  EXPECT_EQ(parseGuid("{6F1D3C52-8B0E-4F7A-9C41-2E5A7D9B3F10}"), activator);
  EXPECT_EQ(formatGuid(activator), "{6F1D3C52-8B0E-4F7A-9C41-2E5A7D9B3F10}");
  for (const char* bad : {"", "6f1d3c52-8b0e-4f7a-9c41-2e5a7d9b3f1", "6f1d3c52-8b0e-4f7a-9c41-2e5a7d9b3f100",
                          "6f1d3c52x8b0e-4f7a-9c41-2e5a7d9b3f10", "6f1d3c52-8b0e-4f7a-9c41-2e5a7d9b3fg0",
                          "{6f1d3c52-8b0e-4f7a-9c41-2e5a7d9b3f10", "6f1d3c52-8b0e-4f7a-9c4-12e5a7d9b3f10"}) {
    EXPECT_FALSE(parseGuid(bad)) << bad;
  }
}

TEST(ToastSupportTest, TextConversionsRefuseWhatIsNotText) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case good[] = {
      {"", u""},
      {"Brindamel", u"Brindamel"},
      {"Conversa ç ã", u"Conversa \u00e7 \u00e3"},
      {"\xe2\x82\xac", u"\u20ac"},
      {"\xf0\x9f\x98\x80!", u"\U0001F600!"},  // a surrogate pair
  };
  for (const Case& c : good) {
    EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
  }
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80", "\x80", "\xff"}) {
    EXPECT_FALSE(utf8ToUtf16(bad)) << ::testing::PrintToString(std::string(bad));
  }
  for (const std::u16string& bad : {std::u16string(1, char16_t(0xD83D)), std::u16string(1, char16_t(0xDE00)),
                                    std::u16string{char16_t(0xDE00), char16_t(0xD83D)}}) {
    EXPECT_FALSE(utf16ToUtf8(bad));
  }
}

TEST(ToastSupportTest, ActivationGivesTheLaunchArgumentOfOurOwnToastsOnly) {
  const std::u16string ours = u"Brindamel.Brindamel";
  struct Case {
    const char* name;
    std::u16string application;
    std::u16string argument;
    std::optional<std::string> payload;
  };
  const Case cases[] = {
      {"conversation", ours, u"saved_messages", "saved_messages"},
      {"group with accents", ours, u"group_\u00e7a", "group_\xc3\xa7" "a"},
      {"update notice", u"brindamel.BRINDAMEL", u"update", "update"},
      {"another application", u"Outro.App", u"saved_messages", std::nullopt},
      {"prefix of our id", u"Brindamel.Brindame", u"update", std::nullopt},
      {"no argument", ours, u"", std::nullopt},
      {"broken text", ours, std::u16string(1, char16_t(0xD800)), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(activationPayload(ours, c.application, c.argument), c.payload) << c.name;
}

TEST(ToastSupportTest, ShortcutAndServerPaths) {
  const std::u16string programs = u"C:\\Users\\ana\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs";
  EXPECT_EQ(shortcutPath(programs, u"Brindamel"), programs + u"\\Brindamel.lnk");
  EXPECT_EQ(shortcutPath(programs + u"\\", u"Brindamel"), programs + u"\\Brindamel.lnk");
  EXPECT_EQ(shortcutPath(programs, u"a<b>c:d\"e/f\\g|h?i*j"), programs + u"\\a_b_c_d_e_f_g_h_i_j.lnk");
  EXPECT_FALSE(shortcutPath(u"", u"Brindamel"));
  EXPECT_FALSE(shortcutPath(programs, u""));

  const Guid activator = *parseGuid("6f1d3c52-8b0e-4f7a-9c41-2e5a7d9b3f10");
  EXPECT_EQ(localServerKey(activator), u"Software\\Classes\\CLSID\\{6F1D3C52-8B0E-4F7A-9C41-2E5A7D9B3F10}\\LocalServer32");
  // Quoted, so that a folder with blanks names one program.
  EXPECT_EQ(localServerCommand(u"C:\\Program Files\\Brindamel\\brindamel.exe"),
            u"\"C:\\Program Files\\Brindamel\\brindamel.exe\"");
  EXPECT_EQ(toastTag(0x7FFF0001), "2147418113");
}

// Stands in for the platform: records what the facility asks and hands out its tap route.
class FakeToastLayer final : public ToastLayer {
 public:
  ToastOutcome initialize(const ToastSettings& given, ToastTapHandler onTap, UiDispatcher uiDispatcher) override {
    settings = given;
    tap = std::move(onTap);
    dispatcher = std::move(uiDispatcher);
    return failure ? ToastOutcome::failure(*failure) : ToastOutcome::success();
  }
  ToastOutcome show(const std::string& tag, const std::string& xml) override {
    shown.emplace_back(tag, xml);
    return failure ? ToastOutcome::failure(*failure) : ToastOutcome::success();
  }
  ToastOutcome cancel(const std::string& tag) override {
    cancelled.push_back(tag);
    return ToastOutcome::success();
  }

  // What the activator does on the platform's thread.
  void tapFromAnotherThread(const std::string& payload) {
    std::thread platform([this, payload] { dispatcher([this, payload] { tap(payload); }); });
    platform.join();
  }

  std::optional<std::string> failure;
  ToastSettings settings;
  ToastTapHandler tap;
  UiDispatcher dispatcher;
  std::vector<std::pair<std::string, std::string>> shown;
  std::vector<std::string> cancelled;
};

struct ToastFixture {
  ToastFixture() {
    auto owned = std::make_unique<FakeToastLayer>();
    layer = owned.get();
    service = std::make_unique<NotificationService>(std::make_unique<ToastNotificationFacility>(std::move(owned)));
  }
  FakeToastLayer* layer = nullptr;
  std::unique_ptr<NotificationService> service;
};

TEST(ToastFacilityTest, NoticesBecomeToastsNamedByTheirId) {
  ToastFixture f;
  ASSERT_TRUE(await(f.service->init()));
  EXPECT_EQ(f.layer->settings.applicationName, "Brindamel");
  EXPECT_EQ(f.layer->settings.applicationUserModelId, "Brindamel.Brindamel");
  EXPECT_EQ(f.layer->settings.activatorClassId, "6f1d3c52-8b0e-4f7a-9c41-2e5a7d9b3f10");
  EXPECT_EQ(f.layer->settings.iconPath, "");

  await(f.service->showMessage(QStringLiteral("<b>oi</b> & tchau"), QStringLiteral("saved_messages"),
                               QStringLiteral("Ana \"A\"")));
  await(f.service->showNotice(QStringLiteral("Digite o PIN para voltar a receber mensagens."), 9101,
                              QStringLiteral("Brindamel bloqueado")));
  await(f.service->cancelNotice());
  ASSERT_EQ(f.layer->shown.size(), 2u);
  EXPECT_EQ(f.layer->shown[0].first, "1312550993");
  EXPECT_EQ(f.layer->shown[0].second, toastXml("Ana \"A\"", "<b>oi</b> & tchau", "saved_messages"));
  EXPECT_EQ(f.layer->shown[1].first, "9101");
  EXPECT_EQ(f.layer->shown[1].second,
            toastXml("Brindamel bloqueado", "Digite o PIN para voltar a receber mensagens.", "aviso"));
  EXPECT_EQ(f.layer->cancelled, std::vector<std::string>{"9101"});
}

TEST(ToastFacilityTest, ATapFromThePlatformThreadReachesTheGatewayOnTheUiLoop) {
  ToastFixture f;
  ASSERT_TRUE(await(f.service->init()));
  QThread* tappedOn = nullptr;
  QObject::connect(&f.service->pendingConversation(), &PendingConversation::changed, qApp,
                   [&tappedOn] { tappedOn = QThread::currentThread(); });

  f.layer->tapFromAnotherThread("call");  // the incoming-call toast changes nothing
  f.layer->tapFromAnotherThread("group_42");
  // Handed over, not run on the platform's thread.
  EXPECT_FALSE(f.service->pendingConversation().value().has_value());
  ASSERT_TRUE(waitUntil([&] { return f.service->pendingConversation().value().has_value(); }, 2000));
  EXPECT_EQ(f.service->pendingConversation().value(), QStringLiteral("group_42"));
  EXPECT_EQ(tappedOn, qApp->thread());
}

TEST(ToastFacilityTest, APlatformRefusalLeavesNotificationsOffAndIsLogged) {
  testing::LogCatcher log;
  ToastFixture f;
  f.layer->failure = "a plataforma de notificações recusou CreateToastNotifierWithId (0x80070490)";
  EXPECT_FALSE(await(f.service->requestPermission()));
  await(f.service->showNotice(QStringLiteral("b"), 9102, QStringLiteral("t"), QStringLiteral("update")));
  EXPECT_TRUE(f.layer->shown.empty());
  EXPECT_TRUE(log.lines().contains(QStringLiteral(
      "[Notificações] Indisponíveis: a plataforma de notificações recusou CreateToastNotifierWithId (0x80070490)")))
      << log.lines().join(QLatin1Char('\n')).toStdString();
}

}  // namespace
}  // namespace brindamel
