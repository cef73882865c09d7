#pragma once
// TEmailNotifier: reports the end of a run by e-mail, one message per
// recipient, with the profile's notifier settings (core TNotifier) and the
// configuration's server, sender and global recipients. The same sender
// delivers the test message of the e-mail settings.
#include <string>
#include <utility>
#include <vector>

#include "core/str_utils.h"

namespace tw {

class TRunHost;
class TNotifier;

class TEmailNotifier {
 public:
  explicit TEmailNotifier(TRunHost& host);

  // Whether this run is to be reported at all.
  bool ShouldNotify() const;
  // Whether the report carries the whole log rather than its footer.
  bool ShouldAttachLog() const;
  // Adds a log error line for each gap in the e-mail settings; true (and
  // sending blocked) when there is any.
  bool CheckSettings();
  // "PROFILE: <name> - [...]" stating the outcome.
  std::string Subject();
  // Sends the body file the log wrote. Sent: the file is deleted. Not sent:
  // it is kept as "<file> - Failed to send". False also when no body file
  // exists.
  bool Notify();
  // Removes the body file of a run that is not reported after all, so
  // bodies never pile up unsent.
  void DiscardBody();
  // One message per recipient (global, then the profile's; each address
  // once). Unless forced, nothing is sent when the run is not to be
  // reported or the settings are incomplete. True when every recipient
  // accepted it.
  bool SendMail(const std::string& subject, const std::string& body_file, bool forced,
                std::string& error_text);

  // Sends the test message to the global recipients with the
  // configuration's current (possibly unsaved) settings.
  static bool Test(std::string& error_text);

 private:
  TRunHost* host_;
  TNotifier* settings_;
};

// The "name<address>" entries of a recipient string (";"-separated) as
// {name, address}, trimmed; entries of another form are left out.
std::vector<std::pair<std::string, std::string>> ParseRecipients(const std::string& recipients);

}  // namespace tw
