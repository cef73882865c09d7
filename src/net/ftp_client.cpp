/*
 * Wraps one TFtpComponent for one site: settings and operations pass through to it, and its events
 * come back through handlers set in the constructor. HandleReply learns from the answers what the
 * server can do and stores it in the shared TFTPSite, which SetListParam reads later;
 * HandleCommand may change or swallow a command before it goes out. Most operations report success
 * as a last error of zero. NewFTPClient builds a client over a profile's own site and lets
 * AssignConnInfo fill in login, proxy and modes, which must happen before Connect.
 */
#include "net/ftp_client.h"

#include <cstdio>
#include <stdexcept>

#include "core/account.h"
#include "core/config.h"
#include "core/debug.h"
#include "core/str_utils.h"
#include "platform/datetime.h"
#include "platform/locale_text.h"
#include "platform/paths.h"
#include "platform/safe_path.h"

namespace tw {

// ASite may be null: the port range then keeps the component's own values and HandleReply records
// no abilities.
TFTPClient::TFTPClient(TFTPSite* ASite) : FTPSite(ASite), dlx_(std::make_unique<TFtpComponent>()) {
  dlx_->SmartPut = false;
  dlx_->SmartGet = false;
  dlx_->Timezone = 1;
  dlx_->MaxListEntries = kDefaultListLimit;
  if (FTPSite) {
    dlx_->MinDataPort = FTPSite->MinDataPort;
    dlx_->MaxDataPort = FTPSite->MaxDataPort;
  }
  dlx_->TrustFolder = TConfig::GetInstance()->ConfigFolder();
  dlx_->OnFTPReply = [this](const std::string& cmd, int code, const std::string& text) {
    HandleReply(cmd, code, text);
  };
  dlx_->OnPreTranslateCommand = [this](std::string& cmd) { HandleCommand(cmd); };
  dlx_->OnPreTranslateReply = [](std::string&) {};
  // Keeps the last attributes reported; DownloadFile takes its starting m_fileSize from FileSize.
  dlx_->OnAttributes = [this](int64_t size, int, int, int, TDateTime, TDateTime modified) {
    ModifiedTime = modified;
    FileSize = size;
  };
  dlx_->OnProgress64 = [this](int64_t pos, int64_t total) {
    if (OnTransferProgress) OnTransferProgress(pos, total);
  };
  dlx_->OnConnected = [this](int code, const std::string& text) {
    if (OnConnected) OnConnected(code, text);
  };
  dlx_->OnDisconnected = [this] {
    if (OnDisconnected) OnDisconnected();
  };
  dlx_->OnDone = [this](int code, const std::string& text) { HandleDone(code, text); };
}

TFTPClient::~TFTPClient() {
  // No late event may reach a client that is going away.
  dlx_->OnFTPReply = nullptr;
  dlx_->OnPreTranslateCommand = nullptr;
  dlx_->OnPreTranslateReply = nullptr;
  dlx_->OnAttributes = nullptr;
  dlx_->OnProgress64 = nullptr;
  dlx_->OnListItems = nullptr;
  dlx_->OnConnected = nullptr;
  dlx_->OnDisconnected = nullptr;
  dlx_->OnDone = nullptr;
  dlx_.reset();
}

// Tells the owner first, then learns from the reply. The owner gets two messages for one reply,
// the command and then the answer, and for PASS the display text of the first is a fixed string,
// because the command line would carry the password.
void TFTPClient::HandleReply(const std::string& command, int code, const std::string& text) {
  if (OnReplyMessage) {
    std::string now = TimeToStr(NowLocal());
    if (SameText(command.substr(0, 4), "PASS"))
      OnReplyMessage(command, code, text, "CMD> PASS ");
    else
      OnReplyMessage(command, code, text, now + "> " + command);
    OnReplyMessage(command, code, text, now + "  " + text);
  }
  if (SameText(command.substr(0, 4), "PASV")) {
    // The text between the last "(" and the last ")" after it.
    size_t close = text.rfind(')');
    // Searches backwards from the last ")", so brackets earlier in the text do no harm. In
    // "(192,168,1,5,19,137)" the first two parts mark a private network and StrictHost is turned
    // on; 172 counts only with a second part from 16 to 31. A later public address does not turn
    // it off again.
    size_t open = close == std::string::npos ? std::string::npos : text.rfind('(', close);
    if (open != std::string::npos) {
      TStringList parts = SplitString(Trim(text.substr(open + 1, close - open - 1)), ",");
      if (parts.size() > 3) {
        int second = 0;
        bool is_private =
            parts[0] == "10" || (parts[0] == "192" && parts[1] == "168") ||
            (parts[0] == "172" && TryStrToInt(parts[1], second) && second >= 16 && second <= 31);
        if (is_private) dlx_->StrictHost = true;
      }
    }
  }
  if (!FTPSite) return;
  // Once true, this is not taken back by a later REST reply. 500 and 502 are FTP's codes for an
  // unknown and an unimplemented command; another refusal, such as 501, still counts as support.
  if (!FTPSite->RESTSupported && SameText(command, "REST"))
    FTPSite->RESTSupported = code != 500 && code != 502;
  // A FEAT reply replaces all these flags, also a REST support learned above, so an error text
  // without the words clears them. The search is case-sensitive, and MFMT alone is enough for
  // MDTMSupported.
  if (SameText(command, "FEAT")) {
    FTPSite->FEATReply = text;
    auto has = [&](const char* what) { return text.find(what) != std::string::npos; };
    FTPSite->MLSTSupported = has("MLST");
    FTPSite->MDTMSupported = has("MDTM") || has("MFMT");
    FTPSite->RESTSupported = has("REST");
    FTPSite->XCRCSupported = has("XCRC");
    FTPSite->XMD5Supported = has("XMD5");
    FTPSite->XSHA1Supported = has("XSHA1");
    FTPSite->BlockTransfer = has("BLOCK TRANSFER");
    FTPSite->FastList = has("FAST LIST");
  }
}

void TFTPClient::HandleDone(int code, const std::string& text) {
  // Before the owner hears of the end, which may start the next operation.
  if (restore_timeout_ >= 0) {
    dlx_->Timeout = restore_timeout_;
    restore_timeout_ = -1;
  }
  if (OnDone) OnDone(code, text);
}

// Gets the command by reference, so a change here changes what the component goes on with.
// FLastCommand keeps the text from before any change.
void TFTPClient::HandleCommand(std::string& command) {
  FLastCommand = command;
  if (FTPSite && !FTPSite->Passive && !FTPSite->SpecifiedIP.empty() &&
      StartsText("PORT", command)) {
    // Looks for the fourth comma, where the address ends and the port begins. From "PORT
    // a,b,c,d,19,137" the part ",19,137" is kept behind the specified address, whose dots then
    // become commas. With fewer than four commas the command stays as it is.
    size_t comma = std::string::npos;
    size_t from = 0;
    for (int i = 0; i < 4; ++i) {
      comma = command.find(',', from);
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    if (comma != std::string::npos)
      command = ReplaceAll("PORT " + FTPSite->SpecifiedIP + command.substr(comma), ".", ",");
  }
  // Swallows one SIZE for a download that starts over: the command is emptied and a made-up 550
  // answer is fed in, as if the server could not tell. Setting m_fileSize to -1 lets a further
  // SIZE through until DownloadFile sets it again.
  if (BlockSizeCommand && StartsText("SIZE", command) && m_fileSize != -1) {
    command.clear();
    dlx_->RawReceived("550 invalid command (expected)\r\n");
    m_fileSize = -1;
  }
}

// Returns the state right after the call. On a non-blocking client false may only mean that the
// connection is still being made; OnConnected brings the outcome.
bool TFTPClient::Connect() {
  dlx_->ClientName = "Tidewell";
  if (FTPSite) dlx_->Timeout = FTPSite->Timeout;
  if (FTPSite && dlx_->Protocol == fpSFTP) {
    // An SFTP server announces nothing, but every one of them gives times
    // and sizes by stat and writes at an offset; it has no checksum command.
    FTPSite->FEATReply.clear();
    FTPSite->MLSTSupported = FTPSite->MDTMSupported = FTPSite->RESTSupported = true;
    FTPSite->XCRCSupported = FTPSite->XMD5Supported = FTPSite->XSHA1Supported = false;
    FTPSite->BlockTransfer = FTPSite->FastList = false;
  }
  dlx_->Connect();
  return dlx_->State() == fsConnected;
}

void TFTPClient::Disconnect(bool wait_for_logoff) {
  dlx_->Disconnect(wait_for_logoff);
}

void TFTPClient::Abort() {
  dlx_->Abort();
}

// Reconnects only in blocking mode, where the result is known on return. It returns true even when
// Connect failed, so callers judge by the last error of their own operation. UploadFile,
// DownloadFile and ListDir do not go through it.
bool TFTPClient::EnsureConnected() {
  if (dlx_->Blocking && dlx_->State() != fsConnected) Connect();
  return true;
}

bool TFTPClient::UploadFile(const std::string& ALocal, const std::string& ARemote) {
  dlx_->LocalPath = ALocal;
  dlx_->RemotePath = ARemote;
  dlx_->PutFile();
  return dlx_->LastError() == 0;
}

bool TFTPClient::DownloadFile(const std::string& ALocal, const std::string& ARemote,
                              int64_t AFileSize) {
  // Arms the SIZE suppression in HandleCommand for this download; a FileSize of -1 leaves it off.
  m_fileSize = FileSize;
  // A failure shows when the file is opened, with the reason.
  MakeFoldersBelow(LocalRoot, ExtractFileDir(ALocal));
  dlx_->LocalRoot = LocalRoot;
  dlx_->LocalPath = ALocal;
  dlx_->RemotePath = ARemote;
  // The listed size holds the download to a whole file where the server
  // states none itself (SIZE is suppressed for downloads that start over).
  dlx_->ExpectedSize = AFileSize;
  dlx_->GetFile();
  return dlx_->LastError() == 0;
}

bool TFTPClient::DeleteFile(const std::string& APath) {
  EnsureConnected();
  dlx_->DeleteFile(APath);
  return dlx_->LastError() == 0;
}

bool TFTPClient::DeleteDir(const std::string& APath) {
  EnsureConnected();
  dlx_->RemoveDir(APath);
  return dlx_->LastError() == 0;
}

bool TFTPClient::MakeDir(const std::string& APath) {
  EnsureConnected();
  dlx_->MakeDir(APath);
  return dlx_->LastError() == 0;
}

bool TFTPClient::RenameFile(const std::string& Aoldpath, const std::string& Anewpath) {
  EnsureConnected();
  dlx_->Rename(Aoldpath, Anewpath);
  return dlx_->LastError() == 0;
}

bool TFTPClient::DirExists(const std::string& APath) {
  EnsureConnected();
  dlx_->CheckDir(APath);
  return dlx_->LastError() == 0;
}

// Asks for the file's date and takes an answer as proof that it exists. Any error gives false,
// also a lost connection or a server that gives no dates, so false alone does not prove the file
// is gone. The unnamed parameter has no effect.
bool TFTPClient::FileExists(const std::string& APath, bool) {
  EnsureConnected();
  dlx_->GetDate(APath);
  return dlx_->LastError() == 0;
}

// On failure both AModified and ModifiedTime keep their earlier values.
bool TFTPClient::GetModified(const std::string& APath, TDateTime& AModified) {
  EnsureConnected();
  dlx_->GetDate(APath);
  if (dlx_->LastError() != 0) return false;
  ModifiedTime = dlx_->LastDate();
  AModified = ModifiedTime;
  return true;
}

bool TFTPClient::SetModified(const std::string& APath, TDateTime AfileAge) {
  EnsureConnected();
  TFtpAttributes attrs;
  attrs.HasModified = attrs.HasAccessed = true;
  attrs.Modified = attrs.Accessed = AfileAge;
  dlx_->SetAttributes(APath, attrs);
  return dlx_->LastError() == 0;
}

bool TFTPClient::ListDir(const std::string& APath) {
  // An empty path is the caller's mistake and throws instead of returning false.
  if (APath.empty())
    throw std::logic_error("Assertion failure (FTPClient: ListDir with an empty path)");
  dlx_->ListDir(APath);
  return dlx_->LastError() == 0;
}

// The key settings are stored before the file is checked, so they stand even when the check fails.
// The returned text is empty on success, and cert_loaded_ records the same outcome.
std::string TFTPClient::EnableCertAuth(const std::string& ApkeyFilePassword,
                                       const std::string& ApkeyFile) {
  dlx_->Authentication = 2;
  dlx_->PrivateKeyFile = ApkeyFile;
  dlx_->PrivateKeyPassword = ApkeyFilePassword;
  std::string err = TSftpTransport::CheckKeyFile(ApkeyFile, ApkeyFilePassword);
  cert_loaded_ = err.empty();
  return err;
}

bool TFTPClient::IsConnected() const {
  return dlx_->State() == fsConnected;
}

std::string TFTPClient::CurrentDirectory() const {
  return dlx_->RemotePath;
}

std::string TFTPClient::LastErrorMsg() const {
  return dlx_->ErrorText(dlx_->LastError());
}

int TFTPClient::LastErrorCode() const {
  return dlx_->LastError();
}

void TFTPClient::SetBlocking(bool ABlocking) {
  dlx_->Blocking = ABlocking;
}

bool TFTPClient::Blocking() const {
  return dlx_->Blocking;
}

void TFTPClient::SetDebugFile(const std::string& APath) {
  dlx_->DebugFile = APath;
}

void TFTPClient::SetTransferMode(TTransferMode AMode) {
  dlx_->TransferMode = AMode == tmAscII ? 1 : 0;
}

TTransferMode TFTPClient::TransferMode() const {
  return dlx_->TransferMode == 1 ? tmAscII : tmBinary;
}

// The two flags change together: starting over turns on the SIZE suppression in HandleCommand,
// while resuming lets the query reach the server.
void TFTPClient::SetResume(bool AResume) {
  BlockSizeCommand = !AResume;
  dlx_->Resume = AResume;
}

bool TFTPClient::Resume() const {
  return dlx_->Resume;
}

double TFTPClient::TransferRate() const {
  return dlx_->TransferRate();
}

// Runs one download with the timeout at 0. With a timeout of 60, a non-blocking call returns while
// it is still 0, and HandleDone puts 60 back at the end. The old value is stored before GetFile
// because OnDone may come during the call. -1 means nothing is waiting to be restored, which keeps
// a saved 0 distinct.
bool TFTPClient::DownloadWithoutTimeout(const std::string& ALocal, const std::string& ARemote) {
  const int timeout = dlx_->Timeout;
  dlx_->Timeout = 0;
  restore_timeout_ = timeout;
  const bool ok = dlx_->GetFile(ALocal, ARemote);
  // In place the download has ended; one that never started brings no
  // OnDone to put the timeout back.
  if (dlx_->Blocking || !ok) {
    dlx_->Timeout = timeout;
    restore_timeout_ = -1;
  }
  return ok;
}

// Drops the parameter for servers with MLST, so call it once the flag is known: after the FEAT
// reply, or for SFTP after Connect has set it.
void TFTPClient::SetListParam(const std::string& AParam) {
  dlx_->ListParams = FTPSite && FTPSite->MLSTSupported ? std::string() : AParam;
}

void TFTPClient::SetListLimit(int64_t AMaxEntries) {
  dlx_->MaxListEntries = AMaxEntries;
}

// Switches to blocking mode for one listing, so that DirItems can be read on return even on a
// client that otherwise works by events.
bool TFTPClient::ListDirInPlace(const std::string& APath) {
  const bool was_blocking = dlx_->Blocking;
  dlx_->Blocking = true;
  const bool ok = ListDir(APath);
  dlx_->Blocking = was_blocking;
  return ok;
}

// Works like DirExists in blocking mode, but does not reconnect first.
bool TFTPClient::FolderExistsInPlace(const std::string& APath) {
  const bool was_blocking = dlx_->Blocking;
  dlx_->Blocking = true;
  const bool ok = dlx_->CheckDir(APath);
  dlx_->Blocking = was_blocking;
  return ok;
}

const std::vector<TFtpDirItem>& TFTPClient::DirItems() const {
  return dlx_->DirItems();
}

bool TFTPClient::RemoteChecksum(const std::string& APath) {
  return dlx_->RemoteCRC(fctCRC32, APath);
}

// Waits for the result even on a non-blocking client, whereas RemoteChecksum follows the mode that
// is set.
bool TFTPClient::LocalChecksum(const std::string& APath) {
  const bool was_blocking = dlx_->Blocking;
  dlx_->Blocking = true;
  const bool ok = dlx_->LocalCRC(fctCRC32, APath);
  dlx_->Blocking = was_blocking;
  return ok;
}

std::string TFTPClient::ChecksumText() const {
  return dlx_->ListItem();
}

int64_t TFTPClient::LastRemoteSize() const {
  return dlx_->LastSize();
}

TDateTime TFTPClient::ConfirmedModified() const {
  return dlx_->LastSetModified();
}

int64_t TFTPClient::UploadedSize() const {
  return dlx_->LastPutSize();
}

std::string TFTPClient::Version() const {
  return dlx_->Version();
}

// Logs only the display text that HandleReply built; the raw command and reply are ignored, so
// PASS appears there without its argument.
void WriteCheckingTranscript(const std::string&, int32_t, const std::string&,
                             const std::string& ACommandConverted) {
  CheckingLog(ACommandConverted);
}

void AssignConnInfo(const TProfile& AProfile, TFTPClient& AClient) {
  const TFTPSite& site = AProfile.FTPSite;
  TFtpComponent& c = *AClient.DLX();
  // Without a saved account the site's own values stand, so that a profile
  // whose account was removed still reaches its server.
  c.Hostname = site.Address;
  c.Login = site.UserName;
  c.Password = site.Password;
  if (TAccountItem* account = TAccount::GetInstance()->FindAccount(site.Address, site.UserName)) {
    c.Hostname = account->Address;
    c.Login = account->UserName;
    c.Password = account->Password;
  }
  // Comes after the account lookup, so an anonymous site overrides a saved login and password; the
  // account's address still stands.
  if (site.Anonymous) c.Login = c.Password = "anonymous";
  c.ProxyType = site.ProxyType;
  c.ProxyHostname = site.ProxyName;
  c.ProxyPort = site.ProxyPort;
  c.ProxyLogin = site.ProxyUserName;
  c.ProxyPassword = site.ProxyPassword;
  c.Protocol = site.Protocol;
  c.Port = site.Port;
  // A limit of 50 becomes 51200. Widening to 64 bits before the multiplication keeps a large limit
  // from overflowing.
  c.MaxTransferRate = int64_t(AProfile.TransferLimit) * 1024;
  c.Passive = site.Passive;
  // New clients work by events; a caller that wants to wait for results must call
  // SetBlocking(true) afterwards.
  c.Blocking = false;
  c.Timeout = site.Timeout;
  c.KeepAlive = AProfile.KeepAlive ? 30 : 0;
  // Only the starting value: HandleReply may turn it on when the server names a private address.
  c.StrictHost = AProfile.UseServAddr;
  c.UTF8Mode = TFtpUtf8Mode(site.UTF8Mode);
  AClient.OnReplyMessage = WriteCheckingTranscript;
  // Checked once, here: switching debug mode later does not change a client already set up.
  if (TDebug::GetInstance()->DebugMode())
    c.OnListItems = [](const std::string& line) { CheckingLog(line); };
  if (site.Protocol == fpSFTP && site.CertAuthEnabled) {
    // A key that fails the check is only logged, and the client is still handed out; the
    // connection attempt then shows the consequence.
    std::string err = AClient.EnableCertAuth(site.SSHPrivateKeyPassword, site.SSHPrivateKeyFile);
    if (!err.empty()) DebugLog(err);
  }
}

// The client keeps a pointer to AProfile.FTPSite and writes to it, so the profile must outlive the
// client and stay at its address.
std::unique_ptr<TFTPClient> NewFTPClient(TProfile& AProfile) {
  auto client = std::make_unique<TFTPClient>(&AProfile.FTPSite);
  AssignConnInfo(AProfile, *client);
  return client;
}

}  // namespace tw
