/*
 * Maps error numbers to fixed English sentences: the component's own numbers get a text each, a
 * server's reply code gets a generic sentence, and other numbers are shown bare. No state is kept,
 * and no number makes it fail.
 */
#include "net/net_errors.h"

namespace tw {

// Since code is a plain int, the compiler does not point out an ftpe constant that has no case
// here. A new constant needs its own case, or users see just its number.
std::string FtpErrorText(int code) {
  switch (code) {
    case ftpeOK:
      return "OK";
    case ftpeNotFound:
      return "The remote file or folder does not exist";
    case ftpeAlreadyExists:
      return "The remote folder already exists";
    case ftpeConnectFailed:
      return "Could not connect to the server";
    case ftpeTimeout:
      return "The operation timed out";
    case ftpeConnectionLost:
      return "The connection was closed";
    case ftpeNotConnected:
      return "Not connected";
    case ftpeProtocol:
      return "The server sent a reply that cannot be understood";
    case ftpeReplyTooLong:
      return "The server's reply is too long";
    case ftpeTlsFailed:
      return "The TLS connection failed";
    case ftpeCertUntrusted:
      return "The server's certificate is not trusted";
    case ftpeHostKeyUntrusted:
      return "The server's host key is not trusted";
    case ftpeLoginFailed:
      return "Log-on failed";
    case ftpeLocalFile:
      return "A local file cannot be read or written";
    case ftpeAborted:
      return "The operation was aborted";
    case ftpeListingIncomplete:
      return "The server's folder listing is incomplete";
    case ftpeNotSupported:
      return "The server does not support this operation";
    case ftpeProxy:
      return "The proxy connection failed";
    case ftpeBusy:
      return "Another operation is still running";
    case ftpeBadArgument:
      return "Invalid argument";
    case ftpeDataConnection:
      return "The data connection could not be opened";
    case ftpeKeyFile:
      return "The private key cannot be loaded";
    case ftpeShortTransfer:
      return "Short transfer: the server sent less than the file's size";
    case ftpeOverlongTransfer:
      return "The server sent more than the file's size";
    case ftpeSourceChanged:
      return "The file changed while it was uploaded";
    case ftpeTooManyEntries:
      return "The listing holds more entries than allowed";
    case ftpeInjectedFault:
      return "Injected failure (TIDEWELL_FAIL_REMOTE_OP)";
    // Leaves the switch without returning, so that numbers without a case reach the range test
    // below.
    default:
      break;
  }
  // Reply codes run from 100 to 699, so 550 gives "The server refused the command (550)" while 700
  // falls through.
  if (code >= 100 && code < 700)
    return "The server refused the command (" + std::to_string(code) + ")";
  // Catches unnamed numbers, negative ones included: 41021 gives "Error 41021".
  return "Error " + std::to_string(code);
}

}  // namespace tw
