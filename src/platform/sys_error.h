#pragma once
// The system's own text for an error number, as users see it in status texts
// and logs ("No such file or directory").
#include <string>

namespace tw {

std::string SysErrorMessage(int code);

}  // namespace tw
