// The camera's stand-ins: the scripted native media channel and the virtual clock of the chat media
// tests, a gallery that answers with a scripted file, and a recorder of the compose screens the
// camera asks for (answered at once or later, as a case needs).
#pragma once

#include "chat_media_fakes.h"

#include "platform/file_dialogs.h"
#include "screens/Media/camera_view_model.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace brindamel::testing {

class ScriptedGallery final : public FileDialogs {
 public:
  std::optional<QString> path;  // none: the user cancels
  int opened = 0;

  QCoro::Task<std::optional<QString>> saveFile(QString, QString, QByteArray) override {
    co_return std::nullopt;
  }
  QCoro::Task<std::optional<QString>> openFile(QString) override {
    ++opened;
    co_return path;
  }
};

// A compose screen the camera asked for.
struct ComposeAsk {
  bool video = false;
  int request = 0;
  QByteArray bytes;
  QString caption;
  QString name;
};

// A compose result as the compose screens hand it to QML.
inline QVariantMap composed(const QByteArray& bytes, const QString& caption, bool viewOnce,
                            QVariant durationSeconds = QVariant()) {
  return {{QStringLiteral("bytes"), bytes},
          {QStringLiteral("caption"), caption},
          {QStringLiteral("viewOnce"), viewOnce},
          {QStringLiteral("durationSeconds"), durationSeconds}};
}

// A camera model over the stand-ins, with its compose requests, notices and answer recorded.
class CameraHarness {
 public:
  explicit CameraHarness(NativeMediaChannel* over = nullptr)
      : model(std::make_unique<CameraViewModel>(over ? *over : channel, clock, &gallery)) {
    QObject::connect(model.get(), &CameraViewModel::composeImageRequested, model.get(),
                     [this](int request, const QByteArray& bytes, const QString& caption) {
                       asks.push_back({false, request, bytes, caption, QString()});
                       if (autoAnswer) model->composeFinished(request, *autoAnswer);
                     });
    QObject::connect(model.get(), &CameraViewModel::composeVideoRequested, model.get(),
                     [this](int request, const QString& caption, const QString& name,
                            const QByteArray& bytes) {
                       asks.push_back({true, request, bytes, caption, name});
                       if (autoAnswer) model->composeFinished(request, *autoAnswer);
                     });
    QObject::connect(model.get(), &CameraViewModel::failureNotice, model.get(),
                     [this](const QString& text, int durationMs) {
                       notices.append(text);
                       noticeMs.append(durationMs);
                     });
    QObject::connect(model.get(), &CameraViewModel::finished, model.get(),
                     [this](const QVariant& media) {
                       ++finishedCount;
                       if (media.isValid()) result = media.value<CameraCapturedMedia>();
                     });
  }

  // Opens the camera with `config` as the start reply and waits for it to be applied.
  void open(const QVariant& config = QVariantMap{{QStringLiteral("textureId"), 3}}) {
    channel.replies[QStringLiteral("cameraStart")] = config;
    model->openCamera();
    settle();
  }

  QStringList methods() const {
    QStringList names;
    for (const auto& call : channel.calls) names.append(call.method);
    return names;
  }
  // The methods called from the `from`-th call on.
  QStringList methodsSince(std::size_t from) const { return methods().mid(static_cast<qsizetype>(from)); }

  ScriptedChannel channel;
  VirtualClock clock;
  ScriptedGallery gallery;
  std::unique_ptr<CameraViewModel> model;
  // Set: every compose request is answered at once with it (null: cancelled).
  std::optional<QVariant> autoAnswer;
  std::vector<ComposeAsk> asks;
  QStringList notices;
  QList<int> noticeMs;
  int finishedCount = 0;
  std::optional<CameraCapturedMedia> result;
};

}  // namespace brindamel::testing
