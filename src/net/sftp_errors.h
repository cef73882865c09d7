#pragma once
// Error numbers that only the SFTP side produces, beside the component's own
// (net/net_errors.h): an SFTP server answers with status codes, not reply
// codes, so a refusal that FTP would report as a 5xx reply needs a number of
// its own. SFTP status codes map as follows:
//   OK                                   -> ftpeOK (0)
//   NO_SUCH_FILE, NO_SUCH_PATH           -> ftpeNotFound (40450)
//   FILE_ALREADY_EXISTS                  -> ftpeAlreadyExists (40550)
//   PERMISSION_DENIED, WRITE_PROTECT     -> ftpeSftpPermissionDenied
//   NO_SPACE_ON_FILESYSTEM, QUOTA_EXCEEDED -> ftpeSftpNoSpace
//   OP_UNSUPPORTED                       -> ftpeNotSupported
//   BAD_MESSAGE                          -> ftpeProtocol
//   NO_CONNECTION, CONNECTION_LOST       -> ftpeConnectionLost
//   anything else (FAILURE, DIR_NOT_EMPTY, ...) -> ftpeSftpFailure
// MakeDir turns a FAILURE for a path that exists into ftpeAlreadyExists,
// since OpenSSH and most servers speak SFTP version 3, which has no
// "already exists" status.
#include <string>

#include "net/net_errors.h"

namespace tw {

enum : int {
  ftpeSftpPermissionDenied = 41101,  // the server refused: permission denied
  ftpeSftpFailure = 41102,           // the server refused without a reason
  ftpeSftpSubsystem = 41103,         // the server does not offer SFTP
  ftpeSftpNoSpace = 41104,           // the server's disk or quota is full
};

// Text for an error number of either header.
std::string SftpErrorText(int code);

// Component error number for an SFTP status code.
int SftpStatusToError(unsigned long status);

}  // namespace tw
