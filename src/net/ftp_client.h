#pragma once
// TFTPClient: the one wrapper around the FTP component. It turns outcomes
// into Booleans, learns the server's features into the profile's TFTPSite,
// writes the command transcript and rewrites outgoing PORT and SIZE commands.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/profile.h"
#include "net/ftp_component.h"

namespace tw {

using POnTransferProgress = std::function<void(int64_t APosition, int64_t ATotal)>;
using POnReplyMessage =
    std::function<void(const std::string& ACommand, int32_t AReplyCode,
                       const std::string& AReplyText, const std::string& ACommandConverted)>;
using POnTranslateCommand = std::function<void(const std::string& ACommand)>;

class TFTPClient {
 public:
  explicit TFTPClient(TFTPSite* ASite);
  ~TFTPClient();
  TFTPClient(const TFTPClient&) = delete;
  TFTPClient& operator=(const TFTPClient&) = delete;

  bool Connect();
  // wait_for_logoff false: a run that is stopping does not wait for the
  // server's answer to QUIT.
  void Disconnect(bool wait_for_logoff = true);
  void Abort();
  bool UploadFile(const std::string& ALocal, const std::string& ARemote);
  // AFileSize: the size the listing showed, -1 when unknown; the download
  // fails unless it brings that many bytes or the server states another size.
  bool DownloadFile(const std::string& ALocal, const std::string& ARemote, int64_t AFileSize);
  bool DeleteFile(const std::string& APath);
  bool DeleteDir(const std::string& APath);
  bool MakeDir(const std::string& APath);
  bool RenameFile(const std::string& Aoldpath, const std::string& Anewpath);
  bool DirExists(const std::string& APath);
  bool FileExists(const std::string& APath, bool ACanCreate = false);
  bool GetModified(const std::string& APath, TDateTime& AModified);
  void SetModified(const std::string& APath, TDateTime AfileAge);
  // APath must not be empty (a programming error otherwise).
  bool ListDir(const std::string& APath);
  // Empty on success, else the reason the key cannot be used.
  std::string EnableCertAuth(const std::string& ApkeyFilePassword, const std::string& ApkeyFile);
  bool IsConnected() const;
  std::string CurrentDirectory() const;
  std::string LastErrorMsg() const;

  TFtpComponent* DLX() const { return dlx_.get(); }

  std::string FLastCommand;
  int64_t m_fileSize = 0;
  TDateTime ModifiedTime = 0;
  int64_t FileSize = 0;
  POnReplyMessage OnReplyMessage;
  POnTransferProgress OnTransferProgress;
  POnTranslateCommand OnTranslateCommand;
  std::string FTPHome;
  // The local folder that downloads stay below, through no link ("": no
  // such guard).
  std::string LocalRoot;
  bool BlockSizeCommand = false;
  TFTPSite* FTPSite = nullptr;

 private:
  void HandleReply(const std::string& command, int code, const std::string& text);
  void HandleCommand(std::string& command);
  bool EnsureConnected();

  std::unique_ptr<TFtpComponent> dlx_;
  bool cert_loaded_ = false;
};

// The profile's connection settings and saved credentials onto a client.
void AssignConnInfo(const TProfile& AProfile, TFTPClient& AClient);
// A client on the profile's site with the profile's settings applied
// (non-blocking; callers switch to blocking mode as they need).
std::unique_ptr<TFTPClient> NewFTPClient(TProfile& AProfile);

// The command transcript sink of debug mode ("Checking_FTPS.txt").
void WriteCheckingTranscript(const std::string& ACommand, int32_t AReplyCode,
                             const std::string& AReplyText, const std::string& ACommandConverted);

}  // namespace tw
