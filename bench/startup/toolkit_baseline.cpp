// toolkit_baseline: the toolkit alone, started the way the program starts it (application,
// engine, a 1280×720 window shown at once, the Material style in the same dark theme) with one
// plain page of the controls the program's screens import, and nothing of the program. It
// prints the same "[Início]" marks as the program, so startup_bench.py --baseline measures its
// first frame and its memory exactly as it measures the program's: the difference is what the
// program itself costs.
#include <QColor>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>

#include <cstdio>

namespace {

// What the program's screens import and show at start: controls in the Material style, a
// layout, text, and the multimedia module the call and media screens declare.
constexpr char kPage[] = R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtMultimedia

Pane {
    anchors.fill: parent
    ColumnLayout {
        anchors.centerIn: parent
        Label { text: "Conversas"; font.pixelSize: 20 }
        TextField { placeholderText: "Pesquisar"; Layout.preferredWidth: 320 }
        Button { text: "Nova conversa" }
    }
    MediaDevices { id: devices }
}
)";

QElapsedTimer sinceMain;
qint64 previousMs = 0;

void mark(const char* label) {
  const qint64 now = sinceMain.elapsed();
  std::printf("[Início] +%lld ms (%lld ms) %s\n", static_cast<long long>(now - previousMs),
              static_cast<long long>(now), label);
  std::fflush(stdout);
  previousMs = now;
}

}  // namespace

int main(int argc, char** argv) {
  sinceMain.start();
  QGuiApplication application(argc, argv);
  qputenv("QT_QUICK_CONTROLS_MATERIAL_THEME", "Dark");
  QQuickStyle::setStyle(QStringLiteral("Material"));

  QQmlEngine engine;
  QQuickWindow window;
  window.setColor(QColor::fromRgba(0xFF151515));
  window.setGeometry(10, 10, 1280, 720);
  window.show();
  mark("main");

  QQmlComponent component(&engine);
  component.setData(QByteArray(kPage), QUrl(QStringLiteral("qrc:/toolkit_baseline/Page.qml")));
  auto* page = qobject_cast<QQuickItem*>(component.createWithInitialProperties(
      {{QStringLiteral("parent"), QVariant::fromValue(window.contentItem())}}));
  if (page == nullptr) {
    std::fprintf(stderr, "toolkit_baseline: %s\n", component.errorString().toUtf8().constData());
    return 1;
  }
  page->setParent(window.contentItem());

  // The program is ready once its first frame is on screen and its account has loaded; here
  // there is nothing to load, so both marks come with the first frame.
  QObject::connect(
      &window, &QQuickWindow::frameSwapped, &application,
      [] {
        mark("primeiro quadro na tela");
        mark("chamadas; app pronto");
      },
      Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
  window.update();
  return QGuiApplication::exec();
}
