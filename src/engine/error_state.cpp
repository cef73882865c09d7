/*
 * Keeps the latest message per error kind, plus the latest overall; asking for a kind that has no
 * entry throws instead of returning empty text.
 */
#include "engine/error_state.h"

#include "engine/assertion_error.h"

namespace tw {

void TErrorStateMgr::NewError(ERROR_STATE es, const std::string& msg) {
  FLastError = msg;
  FErrors[es] = msg;
}

const std::string& TErrorStateMgr::ErrorMsg(ERROR_STATE es) const {
  auto it = FErrors.find(es);
  if (it == FErrors.end())
    throw EAssertionFailed("No error of kind " + std::to_string(static_cast<int>(es)),
                           "Libs\\Profile");
  return it->second;
}

}  // namespace tw
