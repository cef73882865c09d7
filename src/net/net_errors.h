#pragma once
// Error numbers of the FTP component. 0 is success; a server's refusal keeps
// the server's own reply code (100-699); the numbers below are the
// component's own, so they never collide with a reply code.
#include <string>

namespace tw {

enum : int {
  ftpeOK = 0,
  // The remote file or folder does not exist.
  ftpeNotFound = 40450,
  // A folder to be made exists already.
  ftpeAlreadyExists = 40550,

  ftpeConnectFailed = 41001,     // host unknown, refused or unreachable
  ftpeTimeout = 41002,           // no answer within the time-out
  ftpeConnectionLost = 41003,    // the peer closed the connection or it broke
  ftpeNotConnected = 41004,      // an operation needs a connection
  ftpeProtocol = 41005,          // a reply that cannot be understood
  ftpeReplyTooLong = 41006,      // a reply line or reply past the limits
  ftpeTlsFailed = 41007,         // TLS handshake or record failure
  ftpeCertUntrusted = 41008,     // server certificate not verified nor trusted
  ftpeHostKeyUntrusted = 41009,  // SSH host key unknown or changed
  ftpeLoginFailed = 41010,       // log-on refused without a reply code
  ftpeLocalFile = 41011,         // a local file cannot be read or written
  ftpeAborted = 41012,           // Abort was called
  // The listing is not known in full: the server cut it short, sent a line
  // that cannot be read, or said it failed while it answered success.
  ftpeListingIncomplete = 41013,
  ftpeNotSupported = 41014,    // the server offers no way to do it
  ftpeProxy = 41015,           // the proxy refused or failed
  ftpeBusy = 41016,            // another operation is still running
  ftpeBadArgument = 41017,     // an unusable argument (empty path, bad type)
  ftpeDataConnection = 41018,  // the data connection could not be made
  ftpeKeyFile = 41019,         // private key unreadable or pass phrase wrong
  ftpeInjectedFault = 41020,   // failed on purpose by the test harness
  // A download ended before the size the server stated for it; the part
  // received stays on disk for a resume.
  ftpeShortTransfer = 41022,
  // A download ran past the size the server stated for it.
  ftpeOverlongTransfer = 41023,
  // The local file changed (size, time or identity) while it was uploaded:
  // what the server holds may mix two versions.
  ftpeSourceChanged = 41024,
  // A folder's listing holds more entries than the owner allows
  // (MaxListEntries); the rest of it was not read.
  ftpeTooManyEntries = 41030,
};

// Text for a component error number; reply codes get a generic text (the
// component normally keeps the server's own text for them).
std::string FtpErrorText(int code);

}  // namespace tw
