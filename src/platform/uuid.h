#pragma once
#include <string>

namespace tw {

// Random (version 4) identifier in the registry form
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::string NewGuidText();

}  // namespace tw
