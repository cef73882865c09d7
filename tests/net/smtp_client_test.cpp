// The SMTP sender: message composition, and delivery to the loopback SMTP
// server in every security mode, with authentication, certificate trust and
// the failures a user must be able to read.
#include "net/smtp_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "net/smtp_server.h"
#include "net/tls_trust.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

using test::SmtpMessage;
using test::SmtpServer;

// Lines of the composed text (CR LF separated); a bare LF fails the test.
std::vector<std::string> CrLfLines(const std::string& text) {
  // A last piece without a line end is kept, while text ending in CR LF gives no extra empty line:
  // "a\r\nb" and "a\r\nb\r\n" both give "a" and "b". For the unterminated piece, end + 2 lies past
  // the text, which ends the loop.
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    EXPECT_EQ(lines.back().find('\n'), std::string::npos) << "bare LF";
    pos = end + 2;
  }
  return lines;
}

TEST(SmtpCompose, HeaderValuesCannotStartHeadersAndStayShort) {
  // A line break in a profile name or an error text must not smuggle in a
  // header of its own.
  EXPECT_EQ(EncodeHeaderText("Docs\r\nBcc: eve@example.invalid"), "Docs  Bcc: eve@example.invalid");
  // Plain ASCII passes through unchanged, brackets and percent sign included, so ordinary subjects
  // stay readable in the raw message.
  EXPECT_EQ(EncodeHeaderText("PROFILE: Docs - [100% completed]"),
            "PROFILE: Docs - [100% completed]");

  // The umlauts take two bytes each in UTF-8 and the dash three, so the encoded text is too long
  // for one encoded word and has to be folded.
  const std::string german = "PROFILE: Übergröße – Dateien mit Umlauten äöü ÄÖÜ ß und noch mehr";
  const std::string encoded = EncodeHeaderText(german);
  for (const std::string& line : CrLfLines(encoded)) {
    // A folded header line starts with a space that belongs to the folding, not to the word. It is
    // removed before measuring against 75, the longest encoded word the mail standard allows.
    const std::string word = line[0] == ' ' ? line.substr(1) : line;
    EXPECT_LE(word.size(), 75u) << word;
    EXPECT_EQ(word.rfind("=?UTF-8?B?", 0), 0u) << word;
  }

  // A comma separates addresses in a header, so a name that contains one needs quotes. Inside
  // quotes, a quote or backslash needs a backslash before it. An empty name leaves only the
  // address in angle brackets.
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"Ann", "Ann <a@x.invalid>"},
      {"", "<a@x.invalid>"},
      {"Doe, John", "\"Doe, John\" <a@x.invalid>"},
      {"Ann \"A\" \\", "\"Ann \\\"A\\\" \\\\\" <a@x.invalid>"},
  };
  for (const Case& c : cases) EXPECT_EQ(MailboxHeader(c.name, "a@x.invalid"), c.expected);
}

TEST(SmtpCompose, QuotedPrintableLinesAreShortAndSafe) {
  // The 300 letters force soft line breaks. The rest brings in an equals sign, a tab, a space at a
  // line end, a leading dot, an empty line and a two-byte letter.
  const std::string text = std::string(300, 'x') + " =\tend \r\n.dot\r\n\r\nÜ";
  const std::string qp = QuotedPrintable(text);
  const std::vector<std::string> lines = CrLfLines(qp);
  // Quoted-printable allows 76 characters in a line, counting the "=" of a soft break but not the
  // CR LF.
  for (const std::string& l : lines) EXPECT_LE(l.size(), 76u) << l;
  EXPECT_NE(qp.find("=3D"), std::string::npos);
  // The space before the line break is encoded because mail systems may strip it there. The
  // leading dot stays single, since doubling it belongs to the SMTP transfer and not to this
  // encoding.
  EXPECT_NE(qp.find("end=20\r\n.dot\r\n\r\n=C3=9C"), std::string::npos) << qp;
}

// Each test gets a new, empty trust folder but may share the server with others, so SetUp clears
// the messages and the environment that an earlier test could have left.
class SmtpDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server = SmtpServer::Get(why);
    if (!server) {
      // A machine without the server software skips the test, but a server that is installed and
      // does not start is a real failure.
      if (!SmtpServer::Installed()) GTEST_SKIP() << why;
      FAIL() << why;
    }
    server->Clear();
    // OpenSSL takes its default authorities from this variable. A value set in the caller's
    // environment could make the server's certificate verify where a test expects a refusal.
    unsetenv("SSL_CERT_FILE");
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  TSmtpSettings Settings(int port, TEmailSecureType security) {
    TSmtpSettings s;
    s.Host = server->host;
    s.Port = port;
    s.Security = security;
    s.TrustFolder = trust.path();
    s.ConnectTimeoutSec = 5;
    s.ResponseTimeoutSec = 10;
    return s;
  }
  // Computes the expected value from the certificate file itself, independent of the connection.
  // An unreadable file gives an empty string.
  std::string ServerFingerprint() {
    std::FILE* f = std::fopen(server->cert.c_str(), "r");
    if (!f) return {};
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    std::string fp = CertificateFingerprint(cert);
    X509_free(cert);
    return fp;
  }
  // Stores the fingerprint in the folder that Settings() hands to the client, so it has to run
  // before Send for the TLS modes to accept the server's certificate.
  void TrustServer() {
    ASSERT_TRUE(TTrustedCertificates(trust.path()).Trust(ServerFingerprint(), "x"));
  }

  // The text holds what is easily damaged on the way: non-ASCII letters in subject and body, a
  // line of 200 characters, a line starting with a dot, a tab and a space before a line end.
  TMailMessage Message(const std::string& to = "bob@example.invalid") {
    return {"Tidewell",
            "tidewell@example.invalid",
            "Bob Builder",
            to,
            "PROFILE: Ünïcode – [100% completed]",
            "\r\nPROFILE: Docs (2026-12-14 10:00:00)\r\n\r\n" + std::string(200, 'w') +
                "\r\n.single dot\r\nTräger\tcolumn \r\n"};
  }

  SmtpServer* server = nullptr;
  test::TempDir trust;
};

TEST_F(SmtpDelivery, EachSecurityModeDeliversAsItPromises) {
  // Certificate checks have a test of their own. Trusting the server here leaves the security mode
  // as the only thing that decides the outcome.
  TrustServer();
  struct Case {
    const char* name;
    // A pointer to member lets each row name its port, which is read from the running server only
    // inside the loop.
    int SmtpServer::*port;
    TEmailSecureType security;
    bool delivered;
    const char* tls;
  } cases[] = {
      {"plain", &SmtpServer::port, estNo, true, "no"},
      {"STARTTLS when offered", &SmtpServer::starttls_port, estTLS, true, "yes"},
      {"TLS if available, server without it", &SmtpServer::port, estTLS, true, "no"},
      {"implicit TLS", &SmtpServer::tls_port, estSSL, true, "yes"},
      // Plain SMTP never upgrades on its own; this server wants STARTTLS.
      {"no TLS to a server that demands it", &SmtpServer::starttls_port, estNo, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the count of one message below would include deliveries from earlier rows.
    server->Clear();
    TSmtpClient client(Settings(server->*c.port, c.security));
    const TMailMessage msg = Message();
    ASSERT_EQ(client.Send(msg), c.delivered) << client.LastErrorText();
    const std::vector<SmtpMessage> got = server->Messages();
    if (!c.delivered) {
      EXPECT_NE(client.LastErrorCode(), 0);
      EXPECT_FALSE(client.LastErrorText().empty());
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    const SmtpMessage& m = got[0];
    EXPECT_EQ(m["tls"], c.tls);
    EXPECT_EQ(m["mail_from"], "tidewell@example.invalid");
    EXPECT_EQ(m["rcpt"], "bob@example.invalid");
    EXPECT_EQ(m["from"], "Tidewell <tidewell@example.invalid>");
    EXPECT_EQ(m["to"], "Bob Builder <bob@example.invalid>");
    EXPECT_EQ(m["subject"], msg.Subject);
    EXPECT_FALSE(m["date"].empty());
    EXPECT_NE(m["message_id"].find("@example.invalid>"), std::string::npos);
    EXPECT_NE(m.raw.find("MIME-Version: 1.0\r\n"), std::string::npos);
    EXPECT_NE(m.raw.find("Content-Type: text/plain; charset=UTF-8\r\n"), std::string::npos);
    // The decoded body is the text sent, line for line.
    std::string body = m.body;
    size_t p;
    while ((p = body.find('\n')) != std::string::npos && (p == 0 || body[p - 1] != '\r'))
      body.replace(p, 1, "\r\n");
    EXPECT_EQ(body, msg.Body);
  }
}

// No fingerprint is trusted in this test. The first two sends must fail, the third passes through
// a known authority, and the fourth fails on the host name although the chain is good.
TEST_F(SmtpDelivery, CertificateMustVerifyOrBeTrusted) {
  const std::string fp = ServerFingerprint();
  ASSERT_FALSE(fp.empty());
  {
    SCOPED_TRACE("unknown authority, fingerprint not trusted");
    TSmtpClient client(Settings(server->tls_port, estSSL));
    EXPECT_FALSE(client.Send(Message()));
    // The user needs the fingerprint in the message to compare it, and RefusedFingerprint gives
    // the same value to code that offers to trust it.
    EXPECT_NE(client.LastErrorText().find(fp), std::string::npos) << client.LastErrorText();
    EXPECT_EQ(client.RefusedFingerprint(), fp);
  }
  {
    SCOPED_TRACE("STARTTLS refuses the same way, before any mail command");
    TSmtpClient client(Settings(server->starttls_port, estTLS));
    EXPECT_FALSE(client.Send(Message()));
    EXPECT_EQ(client.RefusedFingerprint(), fp);
  }
  EXPECT_TRUE(server->Messages().empty());

  // With the authority known the chain verifies, and then the name counts.
  setenv("SSL_CERT_FILE", server->ca.c_str(), 1);
  {
    TSmtpClient client(Settings(server->tls_port, estSSL));
    EXPECT_TRUE(client.Send(Message())) << client.LastErrorText();
  }
  {
    TSmtpSettings s = Settings(server->tls_port, estSSL);
    s.Host = "localhost";  // the certificate names 127.0.0.1 only
    TSmtpClient client(s);
    EXPECT_FALSE(client.Send(Message()));
    EXPECT_NE(client.LastErrorText().find("not issued for localhost"), std::string::npos)
        << client.LastErrorText();
  }
  // Of the four sends only the one with the known authority and the matching name arrived.
  EXPECT_EQ(server->Messages().size(), 1u);
}

// The third row sends without logging on, and this port must refuse that just as it refuses the
// wrong password.
TEST_F(SmtpDelivery, AuthenticationWithTheRightPasswordOnly) {
  struct Case {
    bool login;
    std::string password;
    bool delivered;
  } cases[] = {{true, server->password, true}, {true, "wrong", false}, {false, "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    server->Clear();
    TSmtpSettings s = Settings(server->auth_port, estNo);
    s.Login = c.login;
    s.UserName = server->user;
    s.Password = c.password;
    TSmtpClient client(s);
    EXPECT_EQ(client.Send(Message()), c.delivered) << client.LastErrorText();
    const auto got = server->Messages();
    // This has to stop the test on a mismatch, because got[0] is read right after it.
    ASSERT_EQ(got.size(), c.delivered ? 1u : 0u);
    if (c.delivered)
      EXPECT_EQ(got[0]["auth_user"], server->user);
    else
      EXPECT_FALSE(client.LastErrorText().empty());
  }
}

TEST_F(SmtpDelivery, RefusalsAndBadInputFailWithAReason) {
  {
    TSmtpClient client(Settings(server->refuse_port, estNo));
    EXPECT_FALSE(client.Send(Message()));
    // 550 is the SMTP code of a permanent refusal. Passing it on lets the user see that the
    // server, not the connection, turned the mail down.
    EXPECT_NE(client.LastErrorText().find("550"), std::string::npos) << client.LastErrorText();
  }
  {
    // An address that would end the RCPT command early never reaches the
    // server.
    TSmtpClient client(Settings(server->port, estNo));
    // Put into the command unchecked, the ">" and line break would end the first recipient and
    // start a second RCPT command for another address.
    EXPECT_FALSE(client.Send(Message("bob@example.invalid>\r\nRCPT TO:<eve@example.invalid")));
    EXPECT_EQ(client.LastErrorCode(), TSmtpClient::kErrBadAddress);
  }
  EXPECT_TRUE(server->Messages().empty());
}

TEST_F(SmtpDelivery, DeadServersFailWithinTheirTimeOuts) {
  // A port nobody listens on, and one that accepts but never says a word.
  auto listener = [](bool listen_too) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    if (listen_too) {
      listen(s, 4);
    } else {
      close(s);
      s = -1;
    }
    return std::make_pair(s, static_cast<int>(ntohs(a.sin_port)));
  };
  // The texts lack their first letter so that they match whether or not the message capitalises
  // the word.
  struct Case {
    const char* what;
    bool listening;
    const char* text;
  } cases[] = {{"closed port", false, "onnect"}, {"silent server", true, "imeout"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [sock, port] = listener(c.listening);
    TSmtpSettings s = Settings(port, estNo);
    // Settings() allows 10 seconds for a response, which would break the limit of 5 seconds below
    // in the silent case.
    s.ResponseTimeoutSec = 1;
    TSmtpClient client(s);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Send(Message()));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_NE(client.LastErrorText().find(c.text), std::string::npos) << client.LastErrorText();
    // The socket has to stay open until Send has returned, or the client would see a closed
    // connection instead of silence.
    if (sock >= 0) close(sock);
  }
}

}  // namespace
}  // namespace tw
