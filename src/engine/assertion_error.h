#pragma once
// EAssertionFailed: a failure of the engine's own bookkeeping (a missing
// entry, an empty key, a table that cannot be created). It ends the current
// operation; the message names the unit so that a report shows where the
// books went wrong.
#include <stdexcept>
#include <string>

namespace tw {

class EAssertionFailed : public std::logic_error {
 public:
  EAssertionFailed(const std::string& message, const std::string& unit)
      : std::logic_error(message + " (" + unit + ")"), unit_(unit) {}
  const std::string& Unit() const { return unit_; }

 private:
  std::string unit_;
};

}  // namespace tw
