// The process's UpdateService as the QML singleton UpdateService.
#pragma once

#include "services/update_service.h"

#include <QJSEngine>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

struct UpdateServiceForeign {
  Q_GADGET
  QML_FOREIGN(brindamel::UpdateService)
  QML_NAMED_ELEMENT(UpdateService)
  QML_SINGLETON

 public:
  static UpdateService* create(QQmlEngine*, QJSEngine*) {
    UpdateService* service = &UpdateService::instance();
    QJSEngine::setObjectOwnership(service, QJSEngine::CppOwnership);
    return service;
  }
};

}  // namespace brindamel
