#pragma once
// TFTPClient: the one wrapper around the FTP component and the engine's only
// door to the server. It turns outcomes into Booleans with the code and text
// left on the client, learns the server's features into the profile's
// TFTPSite, writes the command transcript and rewrites outgoing PORT and SIZE
// commands.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/profile.h"
#include "net/ftp_component.h"

namespace tw {

using POnTransferProgress = std::function<void(int64_t APosition, int64_t ATotal)>;
using POnReplyMessage =
    std::function<void(const std::string& ACommand, int32_t AReplyCode,
                       const std::string& AReplyText, const std::string& ACommandConverted)>;
using POnTranslateCommand = std::function<void(const std::string& ACommand)>;
using POnOperationDone = std::function<void(int ACode, const std::string& AText)>;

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
  // False when the server refused; the time it confirmed is then
  // ConfirmedModified().
  bool SetModified(const std::string& APath, TDateTime AfileAge);
  // APath must not be empty (a programming error otherwise).
  bool ListDir(const std::string& APath);
  // Empty on success, else the reason the key cannot be used.
  std::string EnableCertAuth(const std::string& ApkeyFilePassword, const std::string& ApkeyFile);
  bool IsConnected() const;
  std::string CurrentDirectory() const;
  std::string LastErrorMsg() const;
  // The code of the last operation's outcome (0: success; an ftpe* code or
  // the server's reply otherwise).
  int LastErrorCode() const;

  // In place (blocking): every operation returns when it has finished and
  // its result is its outcome. Otherwise an operation returns at once and
  // its outcome arrives as OnConnected, OnDisconnected or OnDone.
  void SetBlocking(bool ABlocking);
  bool Blocking() const;
  // The command transcript of the component itself ("": none).
  void SetDebugFile(const std::string& APath);

  // Transfers.
  // tmAscII or tmBinary for the transfers that follow.
  void SetTransferMode(TTransferMode AMode);
  TTransferMode TransferMode() const;
  // Whether the next transfer continues what an earlier attempt left. One
  // that starts over sends no REST, and a download that starts over asks no
  // SIZE, so a stale part cannot be taken for the start of the file.
  void SetResume(bool AResume);
  bool Resume() const;
  // Bytes per second of the transfer under way.
  double TransferRate() const;
  // Starts a download that waits on the server without limit (a server
  // builds a fast list before it sends a byte); the timeout before it holds
  // again once the download has ended. No folder is made and no size is
  // checked: the file is the server's own.
  bool DownloadWithoutTimeout(const std::string& ALocal, const std::string& ARemote);

  // Listings.
  // LIST parameters for the listings that follow; a server that offers MLST
  // is listed without them.
  void SetListParam(const std::string& AParam);
  // Most entries one listing may bring; one with more fails with
  // ftpeTooManyEntries as it passes the limit. -1: no limit.
  void SetListLimit(int64_t AMaxEntries);
  // The limit a new client has.
  static constexpr int64_t kDefaultListLimit = 1000000;
  // ListDir in place whatever the client's mode.
  bool ListDirInPlace(const std::string& APath);
  // Whether the server shows APath as a folder, asked in place whatever
  // the client's mode.
  bool FolderExistsInPlace(const std::string& APath);
  // The entries of the last successful listing.
  const std::vector<TFtpDirItem>& DirItems() const;

  // Checksums (CRC-32); the value is left as ChecksumText.
  bool RemoteChecksum(const std::string& APath);
  // Always in place: a local file needs no round trip to another thread.
  bool LocalChecksum(const std::string& APath);
  // The last checksum as hex digits, as the server or the computation gave it.
  std::string ChecksumText() const;

  // The size the last GetModified learned with the time, -1 when the server
  // told none.
  int64_t LastRemoteSize() const;
  // The time the last successful SetModified gave the file, as the server's
  // answer tells it; 0 when the answer did not say.
  TDateTime ConfirmedModified() const;
  // The bytes the server holds after the last successful UploadFile, when
  // they are the local file's bytes unchanged; -1 otherwise (ASCII type).
  int64_t UploadedSize() const;
  // The component's name and version, for the run's summary.
  std::string Version() const;

  // The component itself, for this layer and its tests; the engine reaches
  // the server through the methods above only.
  TFtpComponent* DLX() const { return dlx_.get(); }

  std::string FLastCommand;
  int64_t m_fileSize = 0;
  TDateTime ModifiedTime = 0;
  int64_t FileSize = 0;
  POnReplyMessage OnReplyMessage;
  POnTransferProgress OnTransferProgress;
  POnTranslateCommand OnTranslateCommand;
  // Outcomes of a non-blocking client, delivered as the component delivers
  // its own: on the event loop of the thread that made the client.
  POnOperationDone OnConnected;
  std::function<void()> OnDisconnected;
  POnOperationDone OnDone;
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
  void HandleDone(int code, const std::string& text);

  std::unique_ptr<TFtpComponent> dlx_;
  bool cert_loaded_ = false;
  // The timeout to put back when a download without one ends; -1: none.
  int restore_timeout_ = -1;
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
