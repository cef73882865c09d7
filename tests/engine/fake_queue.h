#pragma once
// A stand-in for the file queue that owns change items in tests: a profile
// to read settings from and the per-item bookkeeping the items consult.
#include <map>

#include "core/profile.h"
#include "engine/profile_notify.h"

namespace tw::test {

class TFakeQueue : public TProfileNotifyOwner {
 public:
  TFakeQueue() {
    profile.ID = "1234";
    profile.Name = "Docs";
  }
  const TProfile* Profile() const override { return &profile; }
  int32_t GetFailedCount(const TProfileNotify* n) const override {
    auto it = failed.find(n);
    return it == failed.end() ? 0 : it->second;
  }
  void IncValidChildCount(const TProfileNotify* n) override { ++valid[n]; }
  bool IsFirstRun() const override { return first_run; }

  mutable TProfile profile;
  std::map<const TProfileNotify*, int32_t> failed;
  std::map<const TProfileNotify*, int32_t> valid;
  bool first_run = false;
};

}  // namespace tw::test
