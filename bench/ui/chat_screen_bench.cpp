// The chat screen on a real window (run under xvfb-run) over an account held in memory:
//   1. first frame: from making the screen of a conversation of --messages (100,000) to the first
//      swapped window frame that carries it, opened from the home screen as the application opens
//      it: the first chat of the process (the chat's own types loaded then) and a later one;
//   2. scrolling: the list moved by --step px (60) a frame from the newest end towards the
//      oldest until --back messages (5,000) have passed, and back to the newest; the time of each
//      frame from the move to the swapped frame (p50, p95, max) and the process's resident memory
//      before and after;
//   3. typing: keys into the input bar's field; the time each key takes on the UI thread (press
//      and release delivered, the bindings that read the field settled) and to the swapped frame
//      that shows it.
//   xvfb-run -a -s "-screen 0 1400x900x24" bin/chat_screen_bench [--messages 100000] [--back 5000] [--step 60]
// Goals: first frame 400 ms, scroll p95 frame 16.7 ms with at most 50 MB more resident memory,
// a key 1 ms. Figures of a sanitizer build are not the product's: use the release build.
#include "fake_chat_source.h"
#include "fake_home_source.h"

#include "app_shell.h"
#include "screens/Home/home_controller.h"
#include "screens/Media/media_image_store.h"
#include "widgets/avatar_helper.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

using namespace brindamel;
using namespace brindamel::testing;

namespace {

qint64 monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void spin(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = std::size_t(std::min<double>(double(values.size() - 1), p * double(values.size() - 1) + 0.5));
  return values[index];
}

// Resident memory of this process, in MB.
double residentMb() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').front().toDouble() / 1024.0;
  }
  return 0;
}

// A conversation with a friend over many days: texts of one to several lines, a third of them
// the user's own, some replies, a photo every 30 messages and a voice note every 45, a new day
// every 40 messages.
void fillConversation(FakeChatSource& source, const QString& key, int count) {
  Conversation conversation{.id = key, .name = QStringLiteral("Ana Souza"), .peer = key};
  Contact contact;
  contact.peerId = key;
  contact.x25519PubkeyHex = key;
  contact.nickname = QStringLiteral("Ana Souza");
  source.contacts.insert(key, contact);
  const QStringList texts{
      QStringLiteral("Oi!"),
      QStringLiteral("Chego em dez minutos, pode ir pedindo o café."),
      QStringLiteral("Vi o documento que você mandou ontem. Acho que a segunda parte precisa de mais exemplos, "
                     "principalmente na seção de custos, mas o resto está muito bom."),
      QStringLiteral("Combinado 👍"),
      QStringLiteral("Amanhã às 9h no escritório? Leva o carregador, o meu ficou em casa de novo e a reunião "
                     "vai ser longa. Depois a gente almoça ali na esquina, aquele lugar novo que abriu na semana "
                     "passada e que todo mundo está comentando."),
      QStringLiteral("kkkkkk"),
  };
  // A camera-sized photo: 1600 x 1200, gradients and noise, as a JPEG.
  static const QByteArray photo = [] {
    QImage image(1600, 1200, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
      auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < image.width(); ++x) {
        line[x] = qRgb((x * 255) / image.width(), (y * 255) / image.height(), ((x ^ y) * 37) & 0xFF);
      }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return bytes;
  }();
  const QDateTime start = QDateTime::currentDateTime().addDays(-(count / 40) - 1);
  conversation.messages.reserve(std::size_t(count));
  for (int i = 0; i < count; ++i) {
    const bool mine = i % 3 == 0;
    MessageOptions options;
    if (i % 17 == 5 && i > 0) {
      options.replyToId = QStringLiteral("m%1").arg(i - 1);
      options.replyToSender = mine ? QStringLiteral("Ana Souza") : QStringLiteral("Você");
      options.replyToText = texts[std::size_t((i - 1) % texts.size())];
    }
    if (i % 30 == 7) {
      options.attachmentType = QStringLiteral("image");
      options.attachmentName = QStringLiteral("foto_%1.jpg").arg(i);
      options.mediaBytes = photo;
    } else if (i % 45 == 11) {
      options.attachmentType = QStringLiteral("audio");
      options.attachmentName = QStringLiteral("audio_%1.m4a").arg(i);
      options.mediaDurationSeconds = 4 + i % 20;
    }
    const QDateTime at = start.addDays(i / 40).addSecs(60 * (i % 40));
    conversation.messages.push_back(textMessage(QStringLiteral("m%1").arg(i), mine ? source.own : key,
                                                texts[std::size_t(i % texts.size())], at, mine,
                                                MessageStatus::read, std::move(options)));
  }
  source.conversations.insert(key, std::move(conversation));
}

// The window, and the frames it swaps: each one's time, counted from `armed`.
struct Window {
  Window() {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    // The pictures' sources, as the application registers them.
    engine.addImageProvider(QString::fromLatin1(MediaImageStore::kProviderId), new MediaImageProvider);
    engine.addImageProvider(QString::fromLatin1(AvatarHelper::kProviderId), new AvatarImageProvider);
    window.setColor(QColor::fromRgba(0xFF151515));
    window.resize(900, 800);
    window.show();
    for (int i = 0; i < 200 && !window.isExposed(); ++i) spin(10);
    // A frame synchronised after arming carries what the UI thread did before arming.
    QObject::connect(&window, &QQuickWindow::beforeSynchronizing, &window, [this] {
      if (armed.exchange(false)) {
        carriesArmed = true;
        syncNs = monotonicNs();
      }
    }, Qt::DirectConnection);
    QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [this] {
      if (carriesArmed) {
        carriesArmed = false;
        swappedNs = monotonicNs();
      }
    }, Qt::DirectConnection);
  }
  // Marks the UI thread's work so far; waitSwapped() gives the time of the first frame with it.
  void arm() {
    swappedNs = 0;
    syncNs = 0;
    armed = true;
    window.update();
  }
  // Runs an event loop, as the application does (deferred deletions included), until that frame.
  qint64 waitSwapped(int timeoutMs = 5000) {
    QEventLoop loop;
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    const QMetaObject::Connection done = QObject::connect(&window, &QQuickWindow::frameSwapped, &loop, [&] {
      if (swappedNs != 0) loop.quit();
    }, Qt::QueuedConnection);
    timeout.start(timeoutMs);
    if (swappedNs == 0) loop.exec();
    QObject::disconnect(done);
    return swappedNs;
  }
  // The home screen, as the application shows it before any chat, with one frame drawn.
  void showHome(testing::FakeHomeSource& account) {
    HomeController::skipStartupUpdateCheckForTesting(true);
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport QtQuick.Controls\nimport Brindamel.Screens.Home\n"
                      "StackView { property var account; initialItem: HomeScreen { source: account } }\n",
                      QUrl(QStringLiteral("qrc:/chat_screen_bench_home.qml")));
    home.reset(qobject_cast<QQuickItem*>(component.beginCreate(engine.rootContext())));
    if (!home) {
      std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
      return;
    }
    home->setProperty("account", QVariant::fromValue<QObject*>(&account));
    home->setParentItem(window.contentItem());
    component.completeCreate();
    home->setSize(window.size());
    arm();
    waitSwapped();
    spin(300);
  }
  QQuickItem* openChat(FakeChatSource& source, const QString& key) {
    // The chat covers the home screen, which is then no longer drawn.
    if (home) home->setVisible(false);
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Brindamel.Screens.Chat\nChatScreen {}\n",
                      QUrl(QStringLiteral("qrc:/chat_screen_bench.qml")));
    QObject* object = component.createWithInitialProperties(
        {{QStringLiteral("chatSource"), QVariant::fromValue<QObject*>(&source)},
         {QStringLiteral("conversationKey"), key}});
    auto* page = qobject_cast<QQuickItem*>(object);
    if (!page) {
      std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
      delete object;
      return nullptr;
    }
    page->setParentItem(window.contentItem());
    page->setSize(window.size());
    return page;
  }

  QQmlEngine engine;
  QQuickWindow window;
  std::unique_ptr<QQuickItem> home;
  std::atomic<bool> armed{false};
  bool carriesArmed = false;  // render thread only
  std::atomic<qint64> swappedNs{0};
  // When that frame's synchronisation began: the UI thread's part (events, bindings, delegates,
  // polish) ends there, the render thread's (textures, drawing, swap) starts.
  std::atomic<qint64> syncNs{0};
};

QQuickItem* findNamed(QQuickItem* item, const QString& name) {
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = findNamed(child, name)) return found;
  }
  return nullptr;
}

int visibleBubbles(QQuickItem* list) {
  int count = 0;
  if (auto* content = list->property("contentItem").value<QQuickItem*>()) {
    for (QQuickItem* child : content->childItems()) count += child->isVisible() ? 1 : 0;
  }
  return count;
}

// Part 1: from making the screen to its first frame; `label` names the run.
double firstFrame(Window& w, FakeChatSource& source, const QString& key, const char* label,
                  std::unique_ptr<QQuickItem>& page) {
  const qint64 start = monotonicNs();
  page.reset(w.openChat(source, key));
  if (!page) return -1;
  const double made = double(monotonicNs() - start) / 1e6;
  w.arm();
  const qint64 swapped = w.waitSwapped();
  const double ms = swapped ? double(swapped - start) / 1e6 : -1;
  const double toSync = swapped ? double(w.syncNs - start) / 1e6 : -1;
  QQuickItem* list = findNamed(page.get(), QStringLiteral("messageList"));
  std::printf("   %s: %.1f ms (screen made in %.1f ms, synchronised at %.1f ms; %d bubbles made)\n", label, ms,
              made, toSync, list ? visibleBubbles(list) : -1);
  return ms;
}

// Part 2: the list moved a step a frame towards the oldest end and back.
void scrolling(Window& w, QQuickItem* page, int back, double step) {
  QQuickItem* list = findNamed(page, QStringLiteral("messageList"));
  if (!list) return;
  spin(300);
  const double residentBefore = residentMb();
  std::vector<double> millis;
  std::vector<double> uiMillis;
  std::vector<double> renderMillis;
  double moved = 0;
  int passed = 0;
  for (int direction : {-1, 1}) {
    // A bound on frames, should the list never get there.
    for (int i = 0; i < 100000; ++i) {
      if (direction < 0) {
        // The row at the top edge: row 0 is the newest message.
        const double y = list->property("contentY").toDouble() + 1;
        int row = -1;
        QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, row), Q_ARG(qreal, list->width() / 2),
                                  Q_ARG(qreal, y));
        passed = std::max(passed, row);
        if (passed >= back) break;
      }
      // Bottom to top: the older messages lie towards smaller contentY.
      const double from = list->property("contentY").toDouble();
      const double origin = list->property("originY").toDouble();
      const double last = origin + list->property("contentHeight").toDouble() - list->height();
      const double to = std::clamp(from + direction * step, origin, std::max(origin, last));
      if (to == from) break;
      const qint64 start = monotonicNs();
      list->setProperty("contentY", to);
      w.arm();
      const qint64 swapped = w.waitSwapped();
      if (!swapped) break;
      millis.push_back(double(swapped - start) / 1e6);
      uiMillis.push_back(double(w.syncNs - start) / 1e6);
      renderMillis.push_back(double(swapped - w.syncNs) / 1e6);
      moved += std::abs(to - from);
    }
  }
  spin(300);
  const double residentAfter = residentMb();
  const double p95 = percentile(millis, 0.95);
  const double growth = residentAfter - residentBefore;
  std::printf("2. scrolling %.0f px a frame, %d messages back and forth: %zu frames over %.0f px\n", step,
              passed, millis.size(), moved);
  std::printf("   frame (move -> swapped): p50 %.2f ms, p95 %.2f ms, max %.2f ms (goal p95 16.7 ms: %s)\n",
              percentile(millis, 0.5), p95, percentile(millis, 1.0), p95 <= 16.7 ? "met" : "missed");
  std::printf("   of which UI thread (move -> synchronisation): p50 %.2f ms, p95 %.2f ms; render thread "
              "(synchronisation -> swapped): p50 %.2f ms, p95 %.2f ms\n",
              percentile(uiMillis, 0.5), percentile(uiMillis, 0.95), percentile(renderMillis, 0.5),
              percentile(renderMillis, 0.95));
  std::printf("   resident memory: %.1f MB -> %.1f MB, growth %.1f MB (goal 50 MB: %s)\n", residentBefore,
              residentAfter, growth, growth <= 50 ? "met" : "missed");
}

// Part 3: keys into the input bar's field.
void typing(Window& w, QQuickItem* page, int keys) {
  QQuickItem* field = findNamed(page, QStringLiteral("messageField"));
  if (!field) return;
  field->forceActiveFocus();
  spin(100);
  const QString text = QStringLiteral("vamos marcar para amanhã cedo ");
  std::vector<double> handled;
  std::vector<double> shown;
  for (int i = 0; i < keys; ++i) {
    const QChar c = text.at(i % text.size());
    const int key = c == QLatin1Char(' ') ? Qt::Key_Space : int(c.toUpper().unicode());
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(c));
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(c));
    const qint64 start = monotonicNs();
    QCoreApplication::sendEvent(&w.window, &press);
    QCoreApplication::sendEvent(&w.window, &release);
    handled.push_back(double(monotonicNs() - start) / 1e6);
    w.arm();
    if (const qint64 swapped = w.waitSwapped()) shown.push_back(double(swapped - start) / 1e6);
  }
  const QString typed = field->property("text").toString();
  const double p50 = percentile(handled, 0.5);
  std::printf("3. typing %d keys into the input bar (%lld characters in the field)\n", keys,
              static_cast<long long>(typed.size()));
  std::printf("   key on the UI thread: p50 %.3f ms, p95 %.3f ms, max %.3f ms (goal 1 ms: %s)\n", p50,
              percentile(handled, 0.95), percentile(handled, 1.0), p50 <= 1 ? "met" : "missed");
  std::printf("   key -> swapped frame: p50 %.2f ms, p95 %.2f ms\n", percentile(shown, 0.5),
              percentile(shown, 0.95));
}

}  // namespace

int main(int argc, char** argv) {
  QStandardPaths::setTestModeEnabled(true);
  QGuiApplication::setOrganizationName(QStringLiteral("brindamel-bench"));
  QGuiApplication::setApplicationName(QStringLiteral("chat"));
  QGuiApplication app(argc, argv);
  applyControlsTheme();
  int messages = 100000;
  int back = 5000;
  double step = 60;
  for (int i = 1; i + 1 < argc; ++i) {
    const QByteArray arg(argv[i]);
    if (arg == "--messages") messages = std::max(1, QByteArray(argv[i + 1]).toInt());
    if (arg == "--back") back = std::max(1, QByteArray(argv[i + 1]).toInt());
    if (arg == "--step") step = std::max(1.0, QByteArray(argv[i + 1]).toDouble());
  }
  if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
    std::fprintf(stderr, "run under xvfb-run: the figures are those of a drawn window\n");
  }

  FakeChatSource source;
  fillConversation(source, QStringLiteral("ana"), messages);
  fillConversation(source, QStringLiteral("bruno"), messages);
  testing::FakeHomeSource home;
  for (const auto& [key, name] : {std::pair{"ana", "Ana Souza"}, std::pair{"bruno", "Bruno Lima"}}) {
    Conversation summary = testing::oneToOne(QString::fromLatin1(key), QString::fromUtf8(name));
    const Conversation& full = source.conversations[QString::fromLatin1(key)];
    summary.messages.assign(full.messages.end() - std::min<std::ptrdiff_t>(20, std::ssize(full.messages)),
                            full.messages.end());
    home.conversationList.append(summary);
  }
  Window w;
  w.showHome(home);
  std::printf("1. first frame of a chat of %d messages, opened from the home screen (screen made -> swapped "
              "frame)\n", messages);
  std::unique_ptr<QQuickItem> page;
  const double cold = firstFrame(w, source, QStringLiteral("ana"), "first chat of the process", page);
  spin(500);
  page.reset();
  spin(300);
  const double warm = firstFrame(w, source, QStringLiteral("bruno"), "a later chat", page);
  const double worst = cold < 0 || warm < 0 ? -1 : std::max(cold, warm);
  std::printf("   worst: %.1f ms (goal 400 ms: %s)\n", worst, worst >= 0 && worst <= 400 ? "met" : "missed");
  if (!page) return 1;
  spin(500);

  scrolling(w, page.get(), back, step);
  typing(w, page.get(), 200);

  page.reset();
  w.home.reset();
  spin(100);
  QThreadPool::globalInstance()->waitForDone();
  return 0;
}
