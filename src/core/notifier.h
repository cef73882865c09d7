#pragma once
// TNotifier: a profile's e-mail notification settings (when to send, when to
// attach the whole log). Server, sender and global recipients belong to the
// application configuration, the profile's own recipients to the profile.
// Sending lives in the engine (TEmailNotifier).
#include <cstdint>
#include <string>

namespace tw {

class TIniFileEx;
class TProfile;

enum TNotifyCondition : int32_t { ncDisabled = 0, ncEnabled = 1, ncEnabledCmd = 2 };

class TNotifier {
 public:
  // profile: the owner; none for the test message of the options dialog.
  explicit TNotifier(TProfile* profile = nullptr);
  TNotifier(const TNotifier&) = delete;
  TNotifier& operator=(const TNotifier&) = delete;

  // Profile-file keys, in the file's order: "notifyCondition",
  // "notifyIfFailed", "logIfFailed", "notifyAlways", "logAlways",
  // "NotSendEmptyEmail" ("Recipients", the profile's, follows them). The four
  // flags without a fixed default keep the value held when absent; a
  // condition number that names no condition reads as ncDisabled.
  void LoadSettings(const TIniFileEx& ini, const std::string& section);
  void SaveSettings(TIniFileEx& ini, const std::string& section) const;

  TNotifyCondition NotifyCondition = ncDisabled;
  bool NotifyIfFailed = true;
  bool LogIfFailed = true;
  bool NotifyIfSuccessful = false;
  bool LogIfSuccessful = false;
  // Skip a success mail when nothing was added, updated or deleted.
  bool NotSend = false;
  // The body file the log writes for this run.
  std::string BodyFilePath;

  // Set by the settings check at the end of a run; blocks sending.
  bool ErrorInSetting() const { return error_in_setting_; }
  void SetErrorInSetting(bool error) { error_in_setting_ = error; }

 protected:
  TProfile* profile_;
  bool error_in_setting_ = false;
};

}  // namespace tw
