/*
 * Translates SFTP status codes into the component's error numbers, and those numbers into
 * messages, through two fixed switches without state.
 */
#include "net/sftp_errors.h"

#include <libssh2_sftp.h>

namespace tw {

std::string SftpErrorText(int code) {
  switch (code) {
    case ftpeSftpPermissionDenied:
      return "Permission denied";
    case ftpeSftpFailure:
      return "The server could not carry out the operation";
    case ftpeSftpSubsystem:
      return "The server does not offer SFTP";
    case ftpeSftpNoSpace:
      return "The server has no space left";
    // Numbers shared with FTP, such as ftpeNotFound, keep the text FtpErrorText has for them.
    default:
      return FtpErrorText(code);
  }
}

int SftpStatusToError(unsigned long status) {
  switch (status) {
    case LIBSSH2_FX_OK:
      return ftpeOK;
    case LIBSSH2_FX_NO_SUCH_FILE:
    case LIBSSH2_FX_NO_SUCH_PATH:
      return ftpeNotFound;
    case LIBSSH2_FX_FILE_ALREADY_EXISTS:
      return ftpeAlreadyExists;
    case LIBSSH2_FX_PERMISSION_DENIED:
    case LIBSSH2_FX_WRITE_PROTECT:
      return ftpeSftpPermissionDenied;
    case LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM:
    case LIBSSH2_FX_QUOTA_EXCEEDED:
      return ftpeSftpNoSpace;
    case LIBSSH2_FX_OP_UNSUPPORTED:
      return ftpeNotSupported;
    case LIBSSH2_FX_BAD_MESSAGE:
      return ftpeProtocol;
    case LIBSSH2_FX_NO_CONNECTION:
    case LIBSSH2_FX_CONNECTION_LOST:
      return ftpeConnectionLost;
    // A plain FAILURE and any code without a case of its own land here, so an unfamiliar status is
    // never mistaken for ftpeOK.
    default:
      return ftpeSftpFailure;
  }
}

}  // namespace tw
