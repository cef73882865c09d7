#pragma once
// Who a running process belongs to, so that closing programs by name never
// reaches another user's processes or the caller's own chain.
#include "platform/process.h"

namespace tw {

TProcessId CurrentProcessId();
TProcessId ParentProcessId();
// True while the process exists and runs under the caller's effective user.
bool IsOwnUserProcess(TProcessId pid);

}  // namespace tw
