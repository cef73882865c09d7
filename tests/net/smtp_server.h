/*
 * Hands tests one running SMTP server and turns its mail folder into SmtpMessage values. Get goes
 * through SharedServer, which calls Start once; Start runs the script and copies the printed keys
 * into the public fields, so ports, credentials and mail_dir are meaningful only on an object that
 * Get returned. Messages and Clear work directly on mail_dir and keep no copy, so a new call sees
 * whatever the server has written since.
 */
#pragma once
// Starts the project's loopback SMTP server (scripts/test-servers/smtp.sh)
// once per test program and stops it at the end. Tests skip when Debian's
// python3-aiosmtpd is not installed. Delivered messages are read back from
// the server's mail folder.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "net/test_server.h"
#include "support/temp_dir.h"

namespace tw::test {

// One delivered message: the server's "key: value" record (listener,
// mail_from, rcpt, auth_user, tls, from, to, subject, date, message_id), the
// decoded body and the bytes received.
struct SmtpMessage {
  std::map<std::string, std::string> meta;
  std::string body;
  std::string raw;
  // A missing key reads as an empty string, the same as a key recorded without a value; look in
  // meta to tell them apart. Nothing is inserted, unlike with the map's own operator.
  std::string operator[](const std::string& key) const {
    auto it = meta.find(key);
    return it == meta.end() ? std::string() : it->second;
  }
};

class SmtpServer {
 public:
  static bool Installed() {
    struct stat st;
    return access("/usr/bin/python3", X_OK) == 0 &&
           stat("/usr/lib/python3/dist-packages/aiosmtpd", &st) == 0;
  }
  static SmtpServer* Get(std::string& why) { return SharedServer<SmtpServer>(why); }
  static std::string NotInstalledText() { return "python3-aiosmtpd is not installed"; }

  SmtpServer() = default;
  // dir_ is a member, so it outlives this body and the script still gets the path it was started
  // with.
  ~SmtpServer() { Run("stop"); }

  std::string host = "127.0.0.1";
  int port = 0, starttls_port = 0, tls_port = 0, auth_port = 0, refuse_port = 0;
  std::string user, password, mail_dir, cert, ca;

  // Every message delivered so far, oldest first.
  std::vector<SmtpMessage> Messages() const {
    namespace fs = std::filesystem;
    std::vector<std::string> metas;
    for (const auto& e : fs::directory_iterator(mail_dir))
      if (e.path().extension() == ".meta") metas.push_back(e.path().string());
    // A directory iterator promises no order. Sorting by path gives the oldest first only while
    // the server's file names sort by delivery.
    std::sort(metas.begin(), metas.end());
    std::vector<SmtpMessage> out;
    for (const std::string& m : metas) {
      SmtpMessage msg;
      // Drops the 5 characters of ".meta", so "0001.meta" leads to "0001.body" and "0001.eml".
      const std::string base = m.substr(0, m.size() - 5);
      std::string text = ReadAll(m);
      size_t pos = 0;
      while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(pos, nl - pos);
        const size_t colon = line.find(": ");
        // The first ": " splits the line: "subject: Re: hi" gives the key "subject" and the value
        // "Re: hi". A line that just ends in ":" gets an empty value.
        if (colon != std::string::npos)
          msg.meta[line.substr(0, colon)] = line.substr(colon + 2);
        else if (!line.empty() && line.back() == ':')
          msg.meta[line.substr(0, line.size() - 1)] = "";
        pos = nl + 1;
      }
      msg.body = ReadAll(base + ".body");
      msg.raw = ReadAll(base + ".eml");
      out.push_back(std::move(msg));
    }
    return out;
  }

  void Clear() const {
    namespace fs = std::filesystem;
    for (const auto& e : fs::directory_iterator(mail_dir)) fs::remove(e.path());
  }

 private:
  // Start is private, so this friendship is what lets the shared helper call it.
  friend SmtpServer* SharedServer<SmtpServer>(std::string&);

  std::string Run(const std::string& verb) {
    return RunCommand(std::string(TW_SOURCE_DIR) + "/scripts/test-servers/smtp.sh " + verb + " " +
                      dir_.path() + "server 2>&1");
  }

  bool Start(std::string& why) {
    std::string out = Run("start");
    std::map<std::string, std::string> kv = ParseKeyValues(out);
    // RunCommand drops the exit status, so the printed port key is the only sign of success.
    if (!kv.count("SMTP_PORT")) {
      why = "the SMTP test server did not start: " + out;
      return false;
    }
    host = kv["SMTP_HOST"];
    port = std::atoi(kv["SMTP_PORT"].c_str());
    starttls_port = std::atoi(kv["SMTP_STARTTLS_PORT"].c_str());
    tls_port = std::atoi(kv["SMTP_TLS_PORT"].c_str());
    auth_port = std::atoi(kv["SMTP_AUTH_PORT"].c_str());
    refuse_port = std::atoi(kv["SMTP_REFUSE_PORT"].c_str());
    user = kv["SMTP_USER"];
    password = kv["SMTP_PASS"];
    mail_dir = kv["SMTP_MAIL_DIR"];
    cert = kv["SMTP_CERT"];
    ca = kv["SMTP_CA"];
    return true;
  }

  TempDir dir_;
};

}  // namespace tw::test
