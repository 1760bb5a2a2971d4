// CameraInAppScreen: opens the in-app camera page over the caller's navigator and waits for what
// it gives back.
#pragma once

#include "screens/Media/camera_view_model.h"

#include <QCoro/QCoroTask>
#include <QQuickItem>
#include <QString>

#include <optional>

namespace brindamel {

class CameraInAppScreen final {
 public:
  static constexpr const char* kPageUrl = "qrc:/qt/qml/Brindamel/Screens/Media/CameraInAppScreen.qml";

  // Pushes the camera as a full-screen page on the StackView that holds `context` (else on the
  // application's root navigator) with the chat's typed text as `initialCaption`. Completes with
  // the captured media, or none when the camera was closed without it. Throws
  // std::runtime_error when the page cannot be opened (callers then offer the gallery instead).
  static QCoro::Task<std::optional<CameraCapturedMedia>> open(QQuickItem* context,
                                                              QString initialCaption);

  // The StackView `context` sits in, or the application's root navigator; null without either.
  static QQuickItem* navigatorFor(QQuickItem* context);
};

}  // namespace brindamel
