// Notices of deleted accounts: the signed notice this account sends when it is deleted
// everywhere, and what a device does with another account's notice.
#pragma once

#include "models/json.h"
#include "protocol/device_list.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <vector>

namespace brindamel {

class BrindamelService;

class BrindamelServiceDeletion final {
 public:
  static constexpr int kMaxDeletedAccounts = 1000;

  explicit BrindamelServiceDeletion(BrindamelService& service) : _service(service) {}

  // Tells my other devices, my contacts and my groups' members that this account is deleted.
  // Returns the deposits the relays asked to retry. Raises WrongStateError when signing fails.
  QCoro::Task<std::vector<Json>> announceAccountDeletion();
  bool _verifyAccountDeletion(const QString& sender, const Json& packet) const;
  void _applyAccountDeleted(const QString& account, qint64 ts);

 private:
  BrindamelService& _service;
};

}  // namespace brindamel
