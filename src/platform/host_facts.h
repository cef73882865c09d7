#pragma once
// Facts about the machine and the account a program runs under.
#include <string>

namespace tw {

// Changes with every start of the machine and stays the same until the
// next one; "" when the system does not tell.
std::string SystemBootId();
// The login name of the account the process runs under ("" when the
// account has no entry).
std::string CurrentUserName();

}  // namespace tw
