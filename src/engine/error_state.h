#pragma once
// TErrorStateMgr: the run-level failures of a profile's current run, one
// message per kind, so the driver can stop before transfers and the summary,
// e-mail and window can tell a failed run and say why.
#include <map>
#include <string>

namespace tw {

enum ERROR_STATE : int {
  esLocalRootNotExists,
  esRemoteRootNotExists,
  esLocalListingFailed,
  esRemoteListingFailed,
  esConnectionFailed,
  esCRCNotSupported,
  // The decided deletions exceed the profile's mass-deletion limit.
  esMassDeletion,
  // An unexpected error (an exception) ended the scan.
  esScanFailed,
};

class TErrorStateMgr {
 public:
  // The latest message of a kind replaces the earlier one.
  void NewError(ERROR_STATE es, const std::string& msg);
  bool ErrorIn(ERROR_STATE es) const { return FErrors.count(es) != 0; }
  // The stored message of the kind; asserts that one is stored.
  const std::string& ErrorMsg(ERROR_STATE es) const;
  bool NoError() const { return FErrors.empty(); }
  // Forgets the kinds; the last message stays for ToString.
  void Clear() { FErrors.clear(); }
  const std::string& ToString() const { return FLastError; }

 private:
  std::string FLastError;
  std::map<ERROR_STATE, std::string> FErrors;
};

}  // namespace tw
