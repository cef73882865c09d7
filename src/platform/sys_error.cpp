/*
 * Looks up error texts through the standard library's system category.
 */
#include "platform/sys_error.h"

#include <system_error>

namespace tw {

std::string SysErrorMessage(int code) {
  return std::system_category().message(code);
}

}  // namespace tw
