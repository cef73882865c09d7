/*
 * Moves a profile's mail notification settings between the object and one ini section, checking
 * the stored condition number before it becomes an enum value.
 */
#include "core/notifier.h"

#include "core/ini_file.h"

namespace tw {

TNotifier::TNotifier(TProfile* profile) : profile_(profile) {}

void TNotifier::LoadSettings(const TIniFileEx& ini, const std::string& s) {
  // A number beyond the known conditions would otherwise act as "always
  // notify"; a damaged file should not start sending mail.
  int32_t cond = ini.ReadInteger(s, "notifyCondition", ncDisabled);
  NotifyCondition = (cond >= ncDisabled && cond <= ncEnabledCmd)
                        ? static_cast<TNotifyCondition>(cond)
                        : ncDisabled;
  NotifyIfFailed = ini.ReadBool(s, "notifyIfFailed", NotifyIfFailed);
  LogIfFailed = ini.ReadBool(s, "logIfFailed", LogIfFailed);
  // The keys "notifyAlways" and "logAlways" hold the success flags; the spelling must stay the
  // same in Load and Save.
  NotifyIfSuccessful = ini.ReadBool(s, "notifyAlways", NotifyIfSuccessful);
  LogIfSuccessful = ini.ReadBool(s, "logAlways", LogIfSuccessful);
  // A missing key resets this flag to false, even if true was held.
  NotSend = ini.ReadBool(s, "NotSendEmptyEmail", false);
}

void TNotifier::SaveSettings(TIniFileEx& ini, const std::string& s) const {
  // Stored as a number, so renumbering the enum would change the meaning of existing profile
  // files.
  ini.WriteInteger(s, "notifyCondition", NotifyCondition);
  ini.WriteBool(s, "notifyIfFailed", NotifyIfFailed);
  ini.WriteBool(s, "logIfFailed", LogIfFailed);
  ini.WriteBool(s, "notifyAlways", NotifyIfSuccessful);
  ini.WriteBool(s, "logAlways", LogIfSuccessful);
  ini.WriteBool(s, "NotSendEmptyEmail", NotSend);
}

}  // namespace tw
