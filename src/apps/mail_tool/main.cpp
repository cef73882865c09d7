// tidewell-mail: the e-mail settings of the configuration for servers and
// scripts without the desktop: shows and changes them, sends the test
// message, and trusts a mail server's certificate that the test refused.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "core/config.h"
#include "core/res.h"
#include "core/str_utils.h"
#include "engine/email_notifier.h"
#include "net/tls_trust.h"
#include "platform/locale_text.h"

using namespace tw;

namespace {

// Set prints this after an option it cannot use, and main prints it for a command line that fits
// no command; both end with exit code 2.
const char kUsage[] =
    "usage: tidewell-mail --show\n"
    "       tidewell-mail --test\n"
    "       tidewell-mail --trust FINGERPRINT\n"
    "       tidewell-mail --set [--server HOST] [--port N] [--security no|tls|ssl]\n"
    "         [--login USER | --no-login] [--from-name NAME] [--from-addr ADDRESS]\n"
    "         [--recipients \"Name <address>;Name <address>...\"]\n"
    "       With --set, the password for --login is read from the environment\n"
    "       variable TIDEWELL_SMTP_PASSWORD (never from the command line, where\n"
    "       other users could read it) and stored protected in config.ini.\n"
    "       --security tls uses STARTTLS when the server offers it; ssl is TLS\n"
    "       from the start (usually port 465).\n";

// Gives back the words Set accepts after --security, so what Show prints can be typed again. The
// default branch covers estNo and every value without a case of its own.
const char* SecurityName(TEmailSecureType t) {
  switch (t) {
    case estTLS:
      return "tls";
    case estSSL:
      return "ssl";
    default:
      return "no";
  }
}

// Text of a language key, or the given English text when no language file
// is at hand.
std::string Text(const char* key, const char* fallback) {
  const std::string s = ResText(key);
  return s.empty() ? fallback : s;
}

// The password itself is never printed, only whether one is stored, so the output can be kept in a
// log. Set ends with this too, so a change and a plain --show look the same to a script.
int Show() {
  const TConfig& c = *TConfig::GetInstance();
  std::printf("server      %s\n", c.EmailServerAddr.c_str());
  std::printf("port        %d\n", c.EmailServerPort);
  std::printf("security    %s\n", SecurityName(c.EmailSecureType));
  // The login switch decides what is shown here, not the user name: after --no-login a stored name
  // is still in the configuration but appears as "(none)".
  std::printf("login       %s\n", c.EmailServerLogin ? c.EmailServerUserName.c_str() : "(none)");
  std::printf("password    %s\n", c.EmailServerPassword.empty() ? "(none)" : "(set)");
  std::printf("from        %s <%s>\n", c.FromName.c_str(), c.FromAddr.c_str());
  std::printf("recipients  %s\n", c.Recipients.c_str());
  return 0;
}

// The recipients are parsed before anything is sent, so a list without one usable entry gets its
// own message instead of a mail error. Progress and success go to stdout, both kinds of failure to
// stderr with exit code 1.
int Test() {
  const TConfig& c = *TConfig::GetInstance();
  if (ParseRecipients(c.Recipients).empty()) {
    std::fprintf(stderr, "%s\n", Text("NoRecipient", "Please add at least one recipient.").c_str());
    return 1;
  }
  std::printf("%s\n", Text("TestingNotification", "Sending a test e-mail...").c_str());
  std::string error;
  if (TEmailNotifier::Test(error)) {
    std::printf("%s\n", Text("TestingEmailSent", "The test e-mail has been sent.").c_str());
    return 0;
  }
  std::fprintf(stderr, "%s\n%s\n", error.c_str(),
               Text("TestingEmailError", "The test e-mail could not be sent.").c_str());
  return 1;
}

// The fingerprint is handed over together with the server address configured at this moment, so
// --set --server has to come before --trust. Trimming takes off blanks picked up when the
// fingerprint was pasted.
int Trust(const std::string& fingerprint) {
  TConfig& c = *TConfig::GetInstance();
  if (!TTrustedCertificates(c.ConfigFolder()).Trust(Trim(fingerprint), c.EmailServerAddr)) {
    std::fprintf(stderr, "cannot write the trusted certificates of %s\n", c.ConfigFolder().c_str());
    return 1;
  }
  return 0;
}

// As the options dialog stores them: entries trimmed, no empty ones.
std::string NormalisedRecipients(const std::string& text) {
  // For example "Ann ;; Bob" becomes "Ann;Bob": the empty middle piece is dropped and the blanks
  // around the names go. The form of an entry is not checked here; Set does that afterwards.
  TStringList entries;
  for (const std::string& e : SplitString(text, ";"))
    if (!Trim(e).empty()) entries.push_back(Trim(e));
  return JoinStrings(entries, ";");
}

// Works in two passes: the arguments are first collected by name, then checked and copied into the
// configuration. Every error returns before Save, so a command with one bad value leaves the
// stored settings as they were, even if earlier fields were already changed in memory.
int Set(int argc, char** argv) {
  static const char* kWithValue[] = {"server",    "port",      "security",  "login",
                                     "from-name", "from-addr", "recipients"};
  std::map<std::string, std::string> opt;
  bool no_login = false;
  // argv[1] is "--set" itself, so the options start at 2.
  for (int i = 2; i < argc; ++i) {
    // An argument without the leading dashes gets an empty name, which matches no known option and
    // so ends in the error below.
    const std::string name = std::strncmp(argv[i], "--", 2) == 0 ? argv[i] + 2 : "";
    if (name == "no-login") {
      no_login = true;
      continue;
    }
    bool known = false;
    for (const char* k : kWithValue) known = known || name == k;
    // The second test catches an option at the very end of the line, which has no value to take. A
    // value is not examined here: in "--login --port 25" the login becomes "--port", and "25" is
    // then refused as an unknown option.
    if (!known || i + 1 >= argc) {
      std::fprintf(stderr, "unknown or incomplete option: %s\n%s", argv[i], kUsage);
      return 2;
    }
    // Taking the value also steps over it, so the loop goes on with the next option. An option
    // given twice keeps its last value.
    opt[name] = argv[++i];
  }
  if (no_login && opt.count("login")) {
    std::fprintf(stderr, "--login and --no-login exclude each other\n");
    return 2;
  }

  TConfig& c = *TConfig::GetInstance();
  if (opt.count("server")) c.EmailServerAddr = Trim(opt["server"]);
  if (opt.count("port")) {
    int32_t port = 0;
    // The text has to convert as a whole number first; the range test then keeps out 0, negative
    // numbers and anything above 65535.
    if (!TryStrToInt(opt["port"], port) || port < 1 || port > 65535) {
      std::fprintf(stderr, "bad port: %s\n", opt["port"].c_str());
      return 2;
    }
    c.EmailServerPort = port;
  }
  if (opt.count("security")) {
    const std::string s = LowerCase(opt["security"]);
    if (s == "no")
      c.EmailSecureType = estNo;
    else if (s == "tls")
      c.EmailSecureType = estTLS;
    else if (s == "ssl")
      c.EmailSecureType = estSSL;
    else {
      std::fprintf(stderr, "bad security (no, tls or ssl): %s\n", s.c_str());
      return 2;
    }
  }
  if (opt.count("login")) {
    c.EmailServerLogin = true;
    c.EmailServerUserName = opt["login"];
  }
  // Only the switch is cleared; the user name and the password stay in the configuration.
  if (no_login) c.EmailServerLogin = false;
  // An unset variable leaves the stored password alone, while a variable set to nothing replaces
  // it with an empty one, which is the way to remove it.
  if (const char* password = std::getenv("TIDEWELL_SMTP_PASSWORD"))
    c.EmailServerPassword = password;
  if (opt.count("from-name")) c.FromName = opt["from-name"];
  if (opt.count("from-addr")) c.FromAddr = Trim(opt["from-addr"]);
  if (opt.count("recipients")) {
    c.Recipients = NormalisedRecipients(opt["recipients"]);
    // A malformed entry is only warned about and is stored all the same. The entries are parsed
    // one by one so that the warning can name the one at fault. The empty test keeps an empty
    // list, as from --recipients "", from causing a warning.
    for (const std::string& e : SplitString(c.Recipients, ";"))
      if (!e.empty() && ParseRecipients(e).empty())
        std::fprintf(stderr, "warning: \"%s\" is not in the form Name <address> and gets no mail\n",
                     e.c_str());
  }
  c.Save();
  return Show();
}

}  // namespace

// The configuration is loaded once here because every command works on the same instance. The
// argument counts are exact except for --set, so "--show extra" gets the usage text rather than
// having the extra word ignored.
int main(int argc, char** argv) {
  InitProcessLocale();
  TConfig::GetInstance()->Load();
  int rc = 2;
  if (argc == 2 && std::strcmp(argv[1], "--show") == 0)
    rc = Show();
  else if (argc == 2 && std::strcmp(argv[1], "--test") == 0)
    rc = Test();
  else if (argc == 3 && std::strcmp(argv[1], "--trust") == 0)
    rc = Trust(argv[2]);
  else if (argc >= 2 && std::strcmp(argv[1], "--set") == 0)
    rc = Set(argc, argv);
  else
    std::fprintf(stderr, "%s", kUsage);
  // The commands return their codes instead of leaving the process, so both instances are released
  // here whichever command ran. Their references into the configuration have ended by now.
  TRes::DeleteInstance();
  TConfig::DeleteInstance();
  return rc;
}
