// The decisions behind the shell's views: name colours and letters, the start-up filter, the
// banner, the update check and the background hooks.
#include "../notifications/notification_test_support.h"
#include "await_task.h"
#include "ui_test_support.h"

#include "app_shell.h"
#include "platform/win32/toast_xml.h"
#include "services/app_preferences.h"
#include "services/background_service.h"
#include "services/key_vault/platform_protected_store.h"
#include "services/notification_service.h"
#include "services/update_service.h"
#include "theme/app_colors.h"
#include "widgets/avatar_helper.h"
#include "widgets/in_app_banner_controller.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTest>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

namespace brindamel {
namespace {

using testing::ManualClock;
using testing::RecordingFacility;
using testing::TestHttpServer;
using testing::await;
using testing::waitUntil;

// The expected numbers follow hash * 31 + code unit, starting at 0: "A" is 65, and "AB" is 65 * 31
// + 66 = 2081. An empty name stays at 0.
TEST(AppColorsTest, HashAndPalettesFollowTheCodeUnits) {
  struct Case {
    QString name;
    std::int32_t hash;
  };
  const Case cases[] = {{QString(), 0}, {QStringLiteral("A"), 65}, {QStringLiteral("AB"), 2081},
                        {QStringLiteral("a"), 97}};
  for (const Case& c : cases) EXPECT_EQ(AppColors::_hash(c.name), c.hash) << c.name.toStdString();
  // Both colours are picked by the same name, from separate palettes. rgba() gives 0xAARRGGBB, so
  // the leading FF means fully opaque. Reordering or resizing a palette changes these values and
  // recolours existing names.
  EXPECT_EQ(AppColors::avatarFor(QStringLiteral("A")).rgba(), 0xFF3A4A63u);
  EXPECT_EQ(AppColors::senderFor(QStringLiteral("A")).rgba(), 0xFFF0A3B5u);
  // A long name wraps at 31 bits instead of overflowing.
  const QString longName(200, QChar(u'\uFFFF'));
  // With steps of 31, four units of 65535 reach 2017429440, still under 2^31; the fifth goes past
  // it. A result of 0 or more shows that the sign bit stays clear for long names.
  EXPECT_GE(AppColors::_hash(longName), 0);
  EXPECT_NE(AppColors::_hash(QStringLiteral("Ana")), AppColors::_hash(QStringLiteral("ana")));
}

// The letter is the first user-visible character after leading white space, in upper case. A name
// with nothing but white space gives "?". The last three rows each need more than one UTF-16 unit:
// an emoji outside the basic plane, a letter with a combining accent, and a flag made of two code
// points. Taking one QChar would cut them apart.
TEST(AvatarTest, LetterIsTheFirstWholeCharacter) {
  struct Case {
    QString name;
    QString letter;
  };
  const Case cases[] = {
      {QStringLiteral("  ana"), QStringLiteral("A")},
      {QString(), QStringLiteral("?")},
      {QStringLiteral(" \t "), QStringLiteral("?")},
      {QStringLiteral("\U0001F600 Ana"), QStringLiteral("\U0001F600")},
      {QStringLiteral("e\u0301lan"), QStringLiteral("E\u0301")},
      {QStringLiteral("\U0001F1E7\U0001F1F7"), QStringLiteral("\U0001F1E7\U0001F1F7")},
  };
  for (const Case& c : cases) EXPECT_EQ(AvatarHelper::letterFor(c.name), c.letter) << c.name.toStdString();
  EXPECT_TRUE(AvatarHelper::imageUrl(QString()).isEmpty());
  // Text that does not decode gives an empty URL, the same answer as no image at all, so a caller
  // has a single case to check before falling back to the letter.
  EXPECT_TRUE(AvatarHelper::imageUrl(QStringLiteral("não é base64!")).isEmpty());
  EXPECT_FALSE(AvatarHelper::imageUrl(QStringLiteral("iVBORw0KGgo=")).isEmpty());
}

// Runs `write` with stdout and stderr going to files; gives what each received.
std::pair<QByteArray, QByteArray> captureOutput(const std::function<void()>& write) {
  QTemporaryFile out, err;
  out.open();
  err.open();
  // Text still buffered from earlier output is pushed out first; otherwise it would land in the
  // files and be counted as output of the callback.
  std::fflush(stdout);
  std::fflush(stderr);
  // Copies of the real descriptors are kept so that 1 and 2 can be pointed back afterwards. The
  // redirection works at descriptor level, so it catches stdio as well as direct writes.
  const int savedOut = dup(1), savedErr = dup(2);
  dup2(out.handle(), 1);
  dup2(err.handle(), 2);
  write();
  // This flush has to come before the descriptors are restored: what the callback left in the
  // stdio buffers would otherwise go to the real output and be missing from the files.
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  close(savedOut);
  close(savedErr);
  // The files are opened again by name to read from the start: the temporary files' own
  // descriptors share their offset with the redirected ones, which stand at the end of what was
  // written. The temporary files must still exist here, as they are removed when they go out of
  // scope.
  QFile readOut(out.fileName()), readErr(err.fileName());
  readOut.open(QIODevice::ReadOnly);
  readErr.open(QIODevice::ReadOnly);
  return {readOut.readAll(), readErr.readAll()};
}

TEST(StartupFilterTest, OnlyStartLinesReachTheOutput) {
  // Passing null puts Qt's default handler in place and returns the current one. That one is put
  // back before the expectations, so the filter does not outlive this test.
  const QtMessageHandler before = qInstallMessageHandler(nullptr);
  auto [out, err] = captureOutput([] {
    installStartupFilter();
    qDebug().noquote() << "[Relay] conectado";
    qWarning() << "aviso do toolkit";
    qDebug().noquote() << "[Início] +3 ms (10 ms) main";
    qDebug().noquote() << "[Início] troca de conta: sessão anterior fechada em 12 ms";
    qInfo() << "info";
  });
  qInstallMessageHandler(before);
  // Of the five messages, the two that begin with "[Início]" come out, on stdout, bare and with
  // one newline each. The other debug line, the warning and the info line leave no trace on either
  // stream.
  EXPECT_EQ(out, QByteArray("[Início] +3 ms (10 ms) main\n[Início] troca de conta: sessão anterior fechada em 12 ms\n"));
  EXPECT_TRUE(err.isEmpty()) << err.toStdString();
}

// A notification service on a recording facility, set up and in the background.
struct NoticeFixture {
  NoticeFixture() {
    auto owned = std::make_unique<RecordingFacility>();
    // The plain pointer is taken before ownership moves into the service; it is valid as long as
    // the service lives.
    facility = owned.get();
    service = std::make_unique<NotificationService>(std::move(owned));
    await(service->init());
    // The service starts as being in the background. A test about the app in front has to set the
    // resumed state itself.
    service->setLifecycleState(AppLifecycleState::paused);
  }
  QList<std::uint32_t> shownIds() const {
    QList<std::uint32_t> ids;
    for (const DesktopNotification& n : facility->shown) ids.append(n.id);
    return ids;
  }
  RecordingFacility* facility = nullptr;
  std::unique_ptr<NotificationService> service;
};

TEST(InAppBannerTest, ReplacesDismissesAndOpens) {
  NoticeFixture notices;
  constexpr int kHideMs = 1000;
  InAppBannerController banner(*notices.service, kHideMs);
  QElapsedTimer clock;
  // -1 means not yet. The handler below records the first hiding after the second notice was shown
  // and ignores the hidings of earlier rounds.
  qint64 secondShownAt = -1;
  qint64 secondHiddenAt = -1;
  QObject::connect(&banner, &InAppBannerController::shownChanged, [&] {
    if (!banner.shown() && secondShownAt >= 0 && secondHiddenAt < 0) secondHiddenAt = clock.elapsed();
  });
  // The second notice comes half-way through the first's time, while the first still shows. A
  // machine that held this thread past the first's whole time leaves nothing to compare: the
  // first is shown again and the round played once more.
  for (int round = 1;; ++round) {
    clock.start();
    notices.service->showInApp(InAppNotice(QStringLiteral("a%1").arg(round), QStringLiteral("Ana"), QStringLiteral("oi")));
    ASSERT_TRUE(banner.shown());
    ASSERT_TRUE(waitUntil([&] { return clock.elapsed() >= kHideMs / 2; }, 60000));
    if (banner.shown()) break;
    ASSERT_LT(round, 10) << "the first notice went before the second could come, round after round";
  }
  // The time is read before the notice is shown, so the measured span can come out slightly long
  // but never short of the real one.
  secondShownAt = clock.elapsed();
  notices.service->showInApp(InAppNotice(QStringLiteral("b"), QStringLiteral("Bia"), QStringLiteral("olá")));
  EXPECT_EQ(banner.conversationId(), QStringLiteral("b"));
  // The second has its full time: timed from the first, it would go about half of it earlier. A
  // busy machine only makes the hiding late; the toolkit's timer may fire up to 5 % early.
  ASSERT_TRUE(waitUntil([&] { return secondHiddenAt >= 0; }, 60000));
  // The bound is 900 ms. With the second notice shown at about 500 ms, a timer still running from
  // the first would hide it at about 1000 ms, a span of some 500 ms, which fails. A timer 5 %
  // early gives 950 ms, which passes.
  EXPECT_GE(secondHiddenAt - secondShownAt, kHideMs * 9 / 10);

  struct Drag {
    qreal distance;
    qreal speed;
    bool dismissed;
  };
  // Negative values point the way the banner leaves. A drag of -31 dismisses by distance and -20
  // does not; -5 is far too short but goes by its speed of -301. A drag of 40 the other way is
  // held at an offset of 0 or less and dismisses nothing.
  const Drag drags[] = {{-31, 0, true}, {-20, 0, false}, {-5, -301, true}, {40, 0, false}};
  for (const Drag& drag : drags) {
    // Each row shows a notice afresh, because the row before may have dismissed the banner.
    notices.service->showInApp(InAppNotice(QStringLiteral("c"), QStringLiteral("Caio"), QString()));
    banner.dragStarted();
    banner.dragMoved(drag.distance);
    EXPECT_LE(banner.dragOffset(), 0) << drag.distance;
    banner.dragEnded(drag.speed);
    EXPECT_EQ(banner.shown(), !drag.dismissed) << drag.distance << " " << drag.speed;
    if (!drag.dismissed) {
      EXPECT_EQ(banner.dragOffset(), 0) << "springs back";
    }
  }

  // The cross hides without opening; a tap elsewhere opens.
  notices.service->showInApp(InAppNotice(QStringLiteral("d"), QStringLiteral("Davi"), QStringLiteral("x")));
  // Hiding and forgetting are two steps: the notice is gone once the slide-out is reported as
  // finished, which the test does by hand here.
  banner.hide();
  banner.slideOutFinished();
  EXPECT_FALSE(banner.hasNotice());
  EXPECT_FALSE(notices.service->pendingConversation().value().has_value());
  notices.service->showInApp(InAppNotice(QStringLiteral("e"), QStringLiteral("Eva"), QStringLiteral("y")));
  banner.open();
  EXPECT_EQ(notices.service->pendingConversation().value(), QStringLiteral("e"));
  // A notice during the slide-out stays.
  notices.service->showInApp(InAppNotice(QStringLiteral("f"), QStringLiteral("Fê"), QStringLiteral("z")));
  // This end belongs to the slide-out of the notice opened before. It must not clear the one that
  // arrived in between.
  banner.slideOutFinished();
  EXPECT_EQ(banner.conversationId(), QStringLiteral("f"));
}

// An update service with its surroundings under the test's control: a local server for the
// manifest, a hand-driven clock, and a recorder in place of the browser. The callbacks read nowMs
// and browserStarts at each call, so a test can change them midway. The service is declared last
// and so destroyed first, before the server and clock it was given.
struct UpdateFixture {
  UpdateFixture() {
    UpdateService::Dependencies deps;
    deps.manifestUrl = server.url();
    deps.clock = &clock;
    deps.nowMs = [this] { return nowMs; };
    deps.openPage = [this](const QUrl& url) {
      opened.append(url);
      return browserStarts;
    };
    updates = std::make_unique<UpdateService>(deps);
  }
  TestHttpServer server;
  ManualClock clock;
  qint64 nowMs = 1'000'000;
  QList<QUrl> opened;
  bool browserStarts = true;
  std::unique_ptr<UpdateService> updates;
};

TEST(UpdateServiceTest, ComparesTheManifestWithThisBuild) {
  struct Case {
    QByteArray manifest;
    bool update;
  };
  const Case cases[] = {
      {R"({"version":"1.13.1","build_number":27})", false},
      {R"({"version":"1.0.0","build_number":28})", true},
      {R"({"version":"1.14"})", true},
      {R"({"version":"1.13.0","build_number":5})", false},
      {R"({"version":"1.13.1.1"})", true},
      {R"({"version":"1.13"})", false},
      {R"({"version":"1.0.0","build_number":"30"})", true},
      {R"({"version":"x.14.0"})", false},
      {R"({})", false},
  };
  for (const Case& c : cases) {
    // A fresh fixture for each row, so that no row starts with an update found by the one before.
    UpdateFixture f;
    f.server.body = c.manifest;
    auto found = await(f.updates->checkForUpdates());
    EXPECT_EQ(found.has_value(), c.update) << c.manifest.toStdString();
    // Finding nothing newer is a successful check, even for an empty object.
    EXPECT_FALSE(f.updates->lastCheckFailed()) << c.manifest.toStdString();
  }
  EXPECT_TRUE(UpdateService::nativeManifestUrl().endsWith(QStringLiteral("/latest/update-manifest.json")));
}

TEST(UpdateServiceTest, FailedChecksKeepWhatWasFound) {
  UpdateFixture f;
  f.server.body = R"({"version":"2.0.0","changelog":"<b>novo</b>","release_date":"2026-12-01"})";
  ASSERT_TRUE(await(f.updates->checkForUpdates()).has_value());
  EXPECT_EQ(f.updates->changelog(), QStringLiteral("<b>novo</b>"));

  struct Case {
    int status;
    QByteArray body;
    bool silent;
    bool errorText;
  };
  // All rows fail on the same service, so 2.0.0 must survive the whole series. Manifests that say
  // 3.0 but carry a malformed field are refused whole, not taken in part. The silent row follows
  // one that set the error text, so it also shows that the old text does not linger.
  const Case failures[] = {
      {404, "{}", false, false},
      {200, "[1]", false, false},
      {200, "não é json", false, false},
      {200, R"({"version":2})", false, true},
      {200, R"({"version":2})", true, false},
      {200, R"({"version":"3.0","platforms":{"windows":[]}})", false, true},
      {200, R"({"version":"3.0","build_number":"trinta"})", false, true},
  };
  for (const Case& c : failures) {
    f.server.status = c.status;
    f.server.body = c.body;
    auto kept = await(f.updates->checkForUpdates(c.silent));
    EXPECT_TRUE(f.updates->lastCheckFailed()) << c.body.toStdString();
    ASSERT_TRUE(kept.has_value()) << c.body.toStdString();
    EXPECT_EQ(kept->version, QStringLiteral("2.0.0"));
    EXPECT_EQ(f.updates->errorText().startsWith(QStringLiteral("Erro ao verificar atualizações: ")), c.errorText)
        << c.body.toStdString();
  }
}

TEST(UpdateServiceTest, OversizedOrEndlessManifestsFailTheCheck) {
  UpdateFixture f;
  QByteArray padded = R"({"version":"2.0.0","changelog":")";
  // The padding alone is as long as the limit, so with the JSON around it the body is certain to
  // exceed it. The JSON is well formed and names a newer version, so only its size can make the
  // check fail.
  padded += QByteArray(UpdateService::kMaxManifestBytes, 'a') + R"("})";
  f.server.body = padded;
  EXPECT_FALSE(await(f.updates->checkForUpdates()).has_value());
  EXPECT_TRUE(f.updates->lastCheckFailed());

  // Bytes keep coming, each well within the idle time-out: only the whole-fetch deadline ends it.
  UpdateService::Dependencies deps;
  deps.manifestUrl = f.server.url();
  deps.clock = &f.clock;
  // 300 ms leaves room for about fifteen pauses of 20 ms, far fewer than the body needs when it
  // comes in small pieces.
  deps.fetchDeadlineMs = 300;
  UpdateService slow(deps);
  f.server.body = R"({"version":"2.0.0","changelog":")" + QByteArray(400, 'a') + R"("})";
  f.server.dribbleMs = 20;
  EXPECT_FALSE(await(slow.checkForUpdates()).has_value());
  EXPECT_TRUE(slow.lastCheckFailed());
}

TEST(UpdateServiceTest, OneRequestAtATimeAndAtMostOnceInTheGap) {
  UpdateFixture f;
  f.server.body = R"({"version":"2.0.0"})";
  f.server.delayMs = 150;
  // The task starts running when it is called, not when it is awaited, so the request is already
  // under way when the second call comes. That call neither waits nor sends a request of its own.
  auto first = f.updates->checkForUpdates();
  auto second = await(f.updates->checkForUpdates());
  EXPECT_FALSE(second.has_value());  // the answer as it stood
  EXPECT_TRUE(await(std::move(first)).has_value());
  EXPECT_EQ(f.server.requests, 1);

  f.server.delayMs = 0;
  await(f.updates->checkIfDue());
  // One millisecond short of three hours after the previous call. The two calls together add a
  // single request, taking the count from 1 to 2; the forced one below ignores the gap and makes
  // it 3.
  f.nowMs += 3 * 3600 * 1000 - 1;
  await(f.updates->checkIfDue());
  EXPECT_EQ(f.server.requests, 2);
  await(f.updates->checkIfDue(/*force=*/true));
  EXPECT_EQ(f.server.requests, 3);

  f.updates->startWatching();
  f.updates->startWatching();
  // Two entries wait on the clock after both calls: starting the watch again does not add a second
  // set.
  EXPECT_EQ(f.clock.pending(), 2);
}

TEST(UpdateServiceTest, PerformUpdateOpensOnlyTheDownloadsPage) {
  UpdateFixture f;
  // The manifest offers a download address of its own. It must not be opened: both calls below go
  // to the fixed downloads page.
  f.server.body = R"({"version":"2.0.0","platforms":{"windows":{"x64":{"url":"file:///x.exe","sha256":"00"}}}})";
  await(f.updates->checkForUpdates());
  QStringList messages;
  QObject::connect(f.updates.get(), &UpdateService::message, [&](const QString& text, int ms) {
    messages.append(text);
    EXPECT_EQ(ms, 8000);
  });
  f.updates->performUpdate();
  // When the browser does not start, the message gives the page's address instead, so the user can
  // still get there by hand.
  f.browserStarts = false;
  f.updates->performUpdate();
  ASSERT_EQ(f.opened.size(), 2);
  EXPECT_EQ(f.opened[0], QUrl(UpdateService::downloadsPage()));
  ASSERT_EQ(messages.size(), 2);
  EXPECT_EQ(messages[0], QStringLiteral("Abrindo a página da versão 2.0.0 no navegador. Baixe, feche o Brindamel e "
                                        "substitua os arquivos."));
  EXPECT_EQ(messages[1], QStringLiteral("Nova versão 2.0.0: baixe em ") + UpdateService::downloadsPage());
}

// Adds the background service to the notification fixture, whose constructor runs first, so the
// service is ready and in the background. AppPreferences is a single instance for the process, so
// the switch is set here and not assumed, and stored settings are cleared between tests. The
// background service is declared last and destroyed first, before what it points to.
struct BackgroundFixture : NoticeFixture {
  BackgroundFixture() {
    preferences.setNotifyUpdates(true);
    QSettings().clear();
    UpdateService::Dependencies deps;
    deps.manifestUrl = server.url();
    deps.clock = &clock;
    updates = std::make_unique<UpdateService>(deps);
    background = std::make_unique<BackgroundService>(
        BackgroundService::Dependencies{service.get(), updates.get(), &preferences, &clock});
  }
  TestHttpServer server;
  ManualClock clock;
  AppPreferences& preferences = AppPreferences::instance();
  std::unique_ptr<UpdateService> updates;
  std::unique_ptr<BackgroundService> background;
};

// The reminder, notice 9101, is due 8 s after the lock and depends on the state at that moment,
// not at the lock: an app sent to the back after 5 s still gets it. Unlocking in time prevents it.
TEST(BackgroundServiceTest, LockReminderOnlyForAnAbsentUser) {
  struct Case {
    const char* name;
    bool foregroundAtLock;
    bool backgroundWithin8s;
    bool unlockWithin8s;
    bool notice;
  };
  const Case cases[] = {
      {"in front throughout", true, false, false, false},
      {"moved back after the lock", true, true, false, true},
      {"in the back", false, false, false, true},
      {"unlocked in time", false, false, true, false},
  };
  for (const Case& c : cases) {
    BackgroundFixture f;
    f.service->setLifecycleState(c.foregroundAtLock ? AppLifecycleState::resumed : AppLifecycleState::paused);
    await(f.background->setLocked(false));
    EXPECT_EQ(f.facility->cancelled, QList<std::uint32_t>{9101}) << c.name;  // a leftover goes
    await(f.background->setLocked(true));
    f.clock.advance(5000);
    if (c.backgroundWithin8s) f.service->setLifecycleState(AppLifecycleState::paused);
    if (c.unlockWithin8s) await(f.background->setLocked(false));
    // 5000 + 3001 = 8001 ms, just past the 8 s.
    f.clock.advance(3001);
    // The condition is never true, so this simply waits 20 ms for a notice to come through; the
    // result is ignored on purpose.
    waitUntil([] { return false; }, 20);
    EXPECT_EQ(f.shownIds().contains(9101), c.notice) << c.name;
    if (c.notice) {
      EXPECT_EQ(f.facility->shown.last().title, QStringLiteral("Brindamel bloqueado"));
      EXPECT_EQ(f.facility->shown.last().body, QStringLiteral("Digite o PIN para voltar a receber mensagens."));
      EXPECT_EQ(f.facility->shown.last().payload, QStringLiteral("aviso"));
    }
  }
}

TEST(BackgroundServiceTest, UpdateNoticeOncePerVersionInTwoDays) {
  BackgroundFixture f;
  await(f.background->apply());
  await(f.background->apply());
  EXPECT_EQ(f.clock.pending(), 2);  // one watch

  f.server.body = R"({"version":"2.0.0"})";
  await(f.updates->checkForUpdates());
  // The result is not checked here; the assertion that follows reports a missing notice along with
  // the ids that were shown.
  waitUntil([&] { return f.shownIds().contains(9102); }, 2000);
  ASSERT_EQ(f.shownIds(), QList<std::uint32_t>{9102});
  EXPECT_EQ(f.facility->shown[0].title, QStringLiteral("Atualize o Brindamel: versão 2.0.0"));
  EXPECT_EQ(f.facility->shown[0].body, QStringLiteral("Você está na 1.13.1. Toque para ver as novidades e atualizar."));
  EXPECT_EQ(f.facility->shown[0].payload, QStringLiteral("update"));

  // Joins the last word of each title, in the order shown: "Atualize o Brindamel: versão 2.0.0"
  // gives "2.0.0". One comparison then covers which notices came, how often and in what order.
  const auto titles = [&] {
    QStringList shown;
    for (const DesktopNotification& n : f.facility->shown) shown << n.title.section(u' ', -1);
    return shown.join(u' ').toStdString();
  };
  const auto lastTitleIs = [&](const QString& title) {
    return !f.facility->shown.isEmpty() && f.facility->shown.last().title == title;
  };
  // The same version again, then a newer one: a second notice of the first would come before
  // the newer one's.
  await(f.updates->checkForUpdates());
  f.server.body = R"({"version":"2.0.1"})";
  await(f.updates->checkForUpdates());
  ASSERT_TRUE(waitUntil([&] { return lastTitleIs(QStringLiteral("Atualize o Brindamel: versão 2.0.1")); }, 60000));
  EXPECT_EQ(titles(), "2.0.0 2.0.1");

  // Switched off: never; in front: never.
  f.preferences.setNotifyUpdates(false);
  // Each of these checks uses a version not announced before, so the once-per-version rule cannot
  // be what keeps the notice away. The switch is back on before the second, leaving the app being
  // in front as the only reason.
  f.server.body = R"({"version":"2.0.2"})";
  await(f.updates->checkForUpdates());
  f.preferences.setNotifyUpdates(true);
  f.service->setLifecycleState(AppLifecycleState::resumed);
  f.server.body = R"({"version":"2.0.3"})";
  await(f.updates->checkForUpdates());
  // A notice shown now comes after any notice of those two checks.
  await(f.service->showNotice(QStringLiteral("depois"), 4242, QStringLiteral("Marcador"), QString()));
  ASSERT_TRUE(waitUntil([&] { return lastTitleIs(QStringLiteral("Marcador")); }, 60000));
  EXPECT_EQ(titles(), "2.0.0 2.0.1 Marcador");
}

TEST(NoticeTest, CancelAndClearLeaveTheUpdateNotice) {
  NoticeFixture f;
  await(f.service->showNotice(QStringLiteral("b"), 9101, QStringLiteral("t")));
  await(f.service->showNotice(QStringLiteral("b"), 9102, QStringLiteral("t"), QStringLiteral("update")));
  // Called without an id, this withdraws 9101. Neither it nor clearing everything may take away
  // the update notice, 9102.
  await(f.service->cancelNotice());
  await(f.service->clearAll());
  EXPECT_TRUE(f.facility->cancelled.contains(9101));
  EXPECT_FALSE(f.facility->cancelled.contains(9102));
  EXPECT_TRUE(await(f.service->requestPermission()));
  // The default payload opens nothing when tapped.
  EXPECT_EQ(f.facility->shown[0].payload, QStringLiteral("aviso"));
  f.facility->tap(QStringLiteral("aviso"));
  EXPECT_FALSE(f.service->pendingConversation().value().has_value());
}

TEST(ProtectedStoreTest, TheVaultReachesTheHostsStoreOrNone) {
  class MemoryStorage final : public ProtectedStorage {
   public:
    QCoro::Task<std::optional<QString>> read(QString key) override {
      if (!values.contains(key)) co_return std::nullopt;
      co_return values.value(key);
    }
    QCoro::Task<void> write(QString key, QString value) override {
      values.insert(key, value);
      co_return;
    }
    QCoro::Task<void> remove(QString key) override {
      values.remove(key);
      co_return;
    }
    QHash<QString, QString> values;
  };
  MemoryStorage host;
  ProtectedStorage* slot = nullptr;
  PlatformProtectedStore store([&slot] { return slot; });
  // Nothing offered: every call fails, which makes the vault choose its file.
  EXPECT_THROW(await(store.read(QStringLiteral("k"))), std::runtime_error);
  EXPECT_THROW(await(store.write(QStringLiteral("k"), QStringLiteral("v"))), std::runtime_error);
  // The slot is read at each call: a store the host hands over later is used.
  slot = &host;
  await(store.write(QStringLiteral("k"), QStringLiteral("v")));
  EXPECT_EQ(host.values.value(QStringLiteral("k")), QStringLiteral("v"));
  EXPECT_EQ(await(store.read(QStringLiteral("k"))), QStringLiteral("v"));
  await(store.remove(QStringLiteral("k")));
  EXPECT_EQ(await(store.read(QStringLiteral("k"))), std::nullopt);
}

TEST(ToastXmlTest, EveryFieldIsEscaped) {
  // Holds the five characters XML reserves. The ampersand has to be replaced first, or in the same
  // pass as the others: done last, it would turn "&lt;" into "&amp;lt;". The same text goes into
  // the launch attribute and both text elements, so a field left unescaped shows up.
  const std::string hostile = "a & b < c > d \" e ' f";
  const std::string escaped = "a &amp; b &lt; c &gt; d &quot; e &apos; f";
  EXPECT_EQ(win32::toastXml(hostile, hostile, hostile),
            "<toast launch=\"" + escaped + "\"><visual><binding template=\"ToastGeneric\"><text>" + escaped +
                "</text><text>" + escaped + "</text></binding></visual></toast>");
  // Markup in a name stays text; a control character cannot break the document.
  EXPECT_EQ(win32::escapeXml("<image src=\"http://x/\"/>"), "&lt;image src=&quot;http://x/&quot;/&gt;");
  // The control character 0x01 is dropped, since XML 1.0 does not allow it even as an escape. The
  // tab is allowed and stays, and the two bytes of the UTF-8 letter pass unchanged.
  EXPECT_EQ(win32::escapeXml(std::string("x\x01y\tz\xc3\xa7", 7)), "xy\tz\xc3\xa7");
}

}  // namespace
}  // namespace brindamel
