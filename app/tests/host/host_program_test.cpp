// The program brindamel as a user starts it, on the X display and session bus of the wrapper:
// its window found by an X client, its output, its title-bar variant from a portal that the test
// plays, its exit on the window manager's close request, and its refusals without the core
// library or the module.
#include "host_platform.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QRect>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace {

QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "host_program_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

template <typename Predicate>
bool waitUntil(Predicate done, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QEventLoop loop;
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

// The desktop portal's colour-scheme setting, as the test chooses it.
class FakePortal final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  uint scheme = 0;

 public slots:
  QDBusVariant Read(const QString& ns, const QString& key) {
    if (ns != QStringLiteral("org.freedesktop.appearance") || key != QStringLiteral("color-scheme")) return {};
    return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme))));
  }
};

// A small X client.
class XClient {
 public:
  XClient() : _connection(xcb_connect(nullptr, nullptr)) {}
  ~XClient() { xcb_disconnect(_connection); }

  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(_connection, xcb_intern_atom(_connection, 0, strlen(name), name), nullptr);
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return result;
  }
  std::optional<QByteArray> property(xcb_window_t window, const char* name) {
    auto cookie = xcb_get_property(_connection, 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
    auto* reply = xcb_get_property_reply(_connection, cookie, nullptr);
    if (!reply || reply->type == XCB_ATOM_NONE) {
      free(reply);
      return std::nullopt;
    }
    QByteArray value(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
    free(reply);
    return value;
  }
  // The top-level window whose WM_NAME is `title` (the toolkit's 1×1 helper windows share it).
  std::optional<xcb_window_t> find(const QByteArray& title) {
    const QList<xcb_window_t> all = findAll(title);
    return all.isEmpty() ? std::nullopt : std::optional<xcb_window_t>(all.last());
  }
  QList<xcb_window_t> findAll(const QByteArray& title) {
    QList<xcb_window_t> found;
    for (xcb_window_t window : stack()) {
      if (property(window, "WM_NAME") == title && geometry(window).width() > 1) found.append(window);
    }
    return found;
  }
  // The top-level windows, bottom first.
  QList<xcb_window_t> stack() {
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(_connection)).data->root;
    auto* tree = xcb_query_tree_reply(_connection, xcb_query_tree(_connection, root), nullptr);
    if (!tree) return {};
    QList<xcb_window_t> windows;
    xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) windows.append(children[i]);
    free(tree);
    return windows;
  }
  // A plain window of this client, mapped over everything at `area`.
  xcb_window_t cover(const QRect& area) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(_connection)).data;
    const xcb_window_t window = xcb_generate_id(_connection);
    xcb_create_window(_connection, XCB_COPY_FROM_PARENT, window, screen->root, std::int16_t(area.x()),
                      std::int16_t(area.y()), std::uint16_t(area.width()), std::uint16_t(area.height()), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_map_window(_connection, window);
    xcb_flush(_connection);
    return window;
  }
  QRect geometry(xcb_window_t window) {
    auto* reply = xcb_get_geometry_reply(_connection, xcb_get_geometry(_connection, window), nullptr);
    QRect rect = reply ? QRect(reply->x, reply->y, reply->width, reply->height) : QRect();
    free(reply);
    return rect;
  }
  // 0xAARRGGBB of one pixel (24-bit display).
  std::uint32_t pixel(xcb_window_t window, int x, int y) {
    auto cookie = xcb_get_image(_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, x, y, 1, 1, ~0u);
    auto* reply = xcb_get_image_reply(_connection, cookie, nullptr);
    if (!reply) return 0;
    std::uint32_t value = 0;
    memcpy(&value, xcb_get_image_data(reply), std::min<int>(4, xcb_get_image_data_length(reply)));
    free(reply);
    return 0xFF000000u | (value & 0xFFFFFFu);
  }
  void requestClose(xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(_connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(_connection);
  }

 private:
  xcb_connection_t* _connection;
};

// The program, started from `folder` with its own home.
struct ProgramRun {
  explicit ProgramRun(const QString& folder, const QString& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home);
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    // The X display's GL driver is unloaded before the leak check runs, which then reports its
    // allocations under an unknown module; the module's own leaks are checked by the UI tests.
    env.insert(QStringLiteral("ASAN_OPTIONS"), env.value(QStringLiteral("ASAN_OPTIONS")) +
                                                   QStringLiteral(":detect_leaks=0"));
    process.setProcessEnvironment(env);
    process.start(folder + QStringLiteral("/brindamel"), {});
  }
  ~ProgramRun() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(30000);
    }
  }
  QStringList stdoutLines() {
    output += process.readAllStandardOutput();
    return QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }
  bool printed(const QString& mark) {
    output += process.readAllStandardOutput();
    return QString::fromUtf8(output).contains(mark);
  }
  QByteArray output;
  QProcess process;
};

QString binDir() { return QStringLiteral(BRINDAMEL_BIN_DIR); }

// The program's window, once it is mapped with its content drawn.
std::optional<xcb_window_t> waitForWindow(XClient& x, int timeoutMs = 20000) {
  std::optional<xcb_window_t> window;
  waitUntil([&] { return (window = x.find("brindamel")).has_value(); }, timeoutMs);
  return window;
}

TEST(HostProgramTest, WindowOutputThemeAndClose) {
  application();
  struct Case {
    const char* name;
    std::optional<uint> scheme;  // none: no portal
    std::optional<QByteArray> variant;
    std::optional<uint> changedTo;
    std::optional<QByteArray> changedVariant;
  };
  const Case cases[] = {
      {"dark, then light", 1u, QByteArray("dark"), 2u, QByteArray("light")},
      {"light", 2u, QByteArray("light"), std::nullopt, std::nullopt},
      {"no portal", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected());
    FakePortal portal;
    if (c.scheme) {
      portal.scheme = *c.scheme;
      ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                     QDBusConnection::ExportAllSlots));
      ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    }
    QTemporaryDir home;
    XClient x;
    ProgramRun run(binDir(), home.path());
    auto window = waitForWindow(x);
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(x.geometry(*window), QRect(10, 10, 1280, 720));
    // Let the start finish (the first frame's mark) before reading pixels and output; a loaded
    // machine can take several seconds.
    EXPECT_TRUE(waitUntil([&] { return run.printed(QStringLiteral("primeiro quadro na tela")); }, 30000));
    // The first screen cross-fades in over the window's own colour, and a loaded machine draws
    // that fade in fewer, later frames: wait for the settled colour instead of a fixed time.
    waitUntil([&] { return x.pixel(*window, 2, 2) == 0xFF151515u && x.pixel(*window, 1277, 717) == 0xFF151515u; },
              20000);
    EXPECT_EQ(x.pixel(*window, 2, 2), 0xFF151515u);
    EXPECT_EQ(x.pixel(*window, 1277, 717), 0xFF151515u);
    EXPECT_EQ(x.property(*window, "_GTK_THEME_VARIANT"), c.variant);
    if (c.changedTo) {
      portal.scheme = *c.changedTo;
      QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                       QStringLiteral("org.freedesktop.portal.Settings"),
                                                       QStringLiteral("SettingChanged"));
      signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
             << QVariant::fromValue(QDBusVariant(QVariant::fromValue(*c.changedTo)));
      bus.send(signal);
      EXPECT_TRUE(waitUntil([&] { return x.property(*window, "_GTK_THEME_VARIANT") == c.changedVariant; }, 20000));
    }

    x.requestClose(*window);
    ASSERT_TRUE(waitUntil([&] { return run.process.state() == QProcess::NotRunning; }, 60000));
    EXPECT_EQ(run.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run.process.exitCode(), 0) << run.process.readAllStandardError().toStdString();
    const QStringList lines = run.stdoutLines();
    for (const QString& line : lines) EXPECT_TRUE(line.startsWith(QStringLiteral("[Início] +"))) << line.toStdString();
    const QStringList order = {QStringLiteral(" main"), QStringLiteral(" biblioteca criptográfica"),
                               QStringLiteral(" cofre: banco aberto"), QStringLiteral(" cofre: keystore escolhido (keystore)"),
                               QStringLiteral(" cofre e SharedPreferences"),
                               QStringLiteral(" cofre de chaves aberto (empty)")};
    qsizetype at = 0;
    for (const QString& mark : order) {
      while (at < lines.size() && !lines[at].contains(mark)) ++at;
      EXPECT_LT(at, lines.size()) << "missing or out of order: " << mark.toStdString();
    }
    EXPECT_TRUE(lines.join(QLatin1Char('\n')).contains(QStringLiteral("primeiro quadro na tela")));
    if (c.scheme) {
      bus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
      bus.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
    }
  }
}

// One program per profile: a second start on the same data folder raises the running window and
// ends, leaving one window; after the running one is killed (its lock left behind), the next start
// opens normally.
TEST(HostProgramTest, ASecondStartRaisesTheRunningWindowAndEnds) {
  application();
  QTemporaryDir home;
  XClient x;
  auto first = std::make_unique<ProgramRun>(binDir(), home.path());
  auto window = waitForWindow(x);
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(waitUntil([&] { return first->printed(QStringLiteral("primeiro quadro na tela")); }, 30000));
  // Another program's window over it.
  const xcb_window_t other = x.cover(QRect(0, 0, 1400, 900));
  ASSERT_TRUE(waitUntil([&] { return x.stack().indexOf(other) > x.stack().indexOf(*window); }, 20000));

  {
    ProgramRun second(binDir(), home.path());
    ASSERT_TRUE(second.process.waitForFinished(30000));
    EXPECT_EQ(second.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.process.exitCode(), 0) << second.process.readAllStandardError().toStdString();
    EXPECT_TRUE(second.stdoutLines().isEmpty()) << "the second start began an application of its own";
  }
  EXPECT_TRUE(waitUntil([&] { return x.stack().indexOf(*window) > x.stack().indexOf(other); }, 30000))
      << "the running window was not brought to the front";
  EXPECT_EQ(x.findAll("brindamel").size(), 1);
  EXPECT_EQ(first->process.state(), QProcess::Running);

  // A crash leaves the lock file and the socket behind: neither holds up the next start.
  first->process.kill();
  ASSERT_TRUE(first->process.waitForFinished(60000));
  ASSERT_TRUE(waitUntil([&] { return x.findAll("brindamel").isEmpty(); }, 30000));
  first.reset();
  ProgramRun third(binDir(), home.path());
  window = waitForWindow(x);
  ASSERT_TRUE(window.has_value()) << third.process.readAllStandardError().toStdString();
  EXPECT_TRUE(waitUntil([&] { return third.printed(QStringLiteral("primeiro quadro na tela")); }, 30000));
  x.requestClose(*window);
  ASSERT_TRUE(waitUntil([&] { return third.process.state() == QProcess::NotRunning; }, 60000));
  EXPECT_EQ(third.process.exitCode(), 0) << third.process.readAllStandardError().toStdString();
}

// A copy of the program folder without some of its files.
QString copyWithout(const QTemporaryDir& into, const QStringList& left) {
  for (const char* file : {"brindamel", "libapp.so", "libbrindamel_core.so"}) {
    if (left.contains(QString::fromLatin1(file))) continue;
    QFile::copy(binDir() + QLatin1Char('/') + QString::fromLatin1(file), into.filePath(QString::fromLatin1(file)));
  }
  return into.path();
}

TEST(HostProgramTest, WithoutTheCoreLibraryOnlyTheFatalScreen) {
  application();
  QTemporaryDir folder, home;
  XClient x;
  ProgramRun run(copyWithout(folder, {QStringLiteral("libbrindamel_core.so")}), home.path());
  auto window = waitForWindow(x);
  ASSERT_TRUE(window.has_value());
  // The red shield in the middle column of the page, once the page is drawn.
  const bool red = waitUntil([&] {
    for (int y = 150; y < 450; y += 2) {
      if (x.pixel(*window, 640, y) == 0xFFFF5A5Fu) return true;
    }
    return false;
  }, 30000);
  EXPECT_TRUE(red);
  x.requestClose(*window);
  ASSERT_TRUE(waitUntil([&] { return run.process.state() == QProcess::NotRunning; }, 60000));
  EXPECT_EQ(run.process.exitCode(), 0) << run.process.readAllStandardError().toStdString();
  const QStringList lines = run.stdoutLines();
  ASSERT_EQ(lines.size(), 2) << lines.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" main")));
  EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" biblioteca criptográfica")));
  // No vault, no account: nothing written to the data folder.
  QDirIterator files(home.path() + QStringLiteral("/.local/share"), QDir::Files, QDirIterator::Subdirectories);
  EXPECT_FALSE(files.hasNext()) << files.next().toStdString();
}

TEST(HostProgramTest, WithoutTheModuleExitsWithOne) {
  application();
  QTemporaryDir folder, home;
  ProgramRun run(copyWithout(folder, {QStringLiteral("libapp.so")}), home.path());
  ASSERT_TRUE(run.process.waitForFinished(60000));
  EXPECT_EQ(run.process.exitCode(), 1);
  const QStringList errors =
      QString::fromUtf8(run.process.readAllStandardError()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  ASSERT_EQ(errors.size(), 1);
  EXPECT_TRUE(errors[0].startsWith(QStringLiteral("brindamel: ")));
}

TEST(HostArgumentsTest, EachArgumentKeepsItsPlace) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"brindamel"}, {}},
      {{"brindamel", "palavra", "com espaço"}, {"palavra", "com espaço"}},
      {{"brindamel", "a\xff", "ok"}, {"", "ok"}},
      {{"brindamel", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", "\xe2\x82"}, {"", "", "", ""}},
      {{"brindamel", "ação", "\xf0\x9f\x98\x80"}, {"ação", "\xf0\x9f\x98\x80"}},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    for (const std::string& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
    EXPECT_EQ(brindamel::host::collectArguments(int(argv.size()), argv.data()), c.expected);
  }
}

}  // namespace

#include "host_program_test.moc"
