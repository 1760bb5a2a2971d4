#include "services/brindamel_service/brindamel_service_calls.h"

namespace brindamel {

namespace {

AccountCallsFactory& installedFactory() {
  static AccountCallsFactory factory;
  return factory;
}

}  // namespace

void setAccountCallsFactory(AccountCallsFactory factory) { installedFactory() = std::move(factory); }

const AccountCallsFactory& accountCallsFactory() { return installedFactory(); }

}  // namespace brindamel
