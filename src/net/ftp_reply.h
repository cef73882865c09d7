#pragma once
// FTP control-channel replies: an incremental reader with hard limits, so a
// server cannot make the client buffer without end, and the parsers for the
// passive-mode answers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

struct TFtpReply {
  int Code = 0;
  // Every line of the reply without its line end, the code included.
  std::vector<std::string> Lines;
  // The lines joined with CR LF (what the FTPReply event reports).
  std::string Text() const;
  // The first line after "ddd " or "ddd-".
  std::string Message() const;
};

class TFtpReplyReader {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;
  static constexpr size_t kMaxLines = 10000;
  static constexpr size_t kMaxReplyBytes = 8 * 1024 * 1024;

  enum TResult { rrNeedMore, rrReply, rrError };

  // Appends received bytes.
  void Feed(std::string_view bytes) { buffer_.append(bytes.data(), bytes.size()); }
  // Extracts the next complete reply. rrError is final: the text says why
  // and the connection must be dropped.
  TResult Next(TFtpReply& out);
  const std::string& ErrorText() const { return error_; }
  bool Failed() const { return failed_; }
  // The failure was a limit, not text that is no FTP reply.
  bool TooLong() const { return too_long_; }
  void Reset();
  // Bytes received but not yet part of a reply (a TLS upgrade must start
  // with none pending).
  size_t Pending() const { return buffer_.size() - pos_; }

 private:
  TResult Fail(const std::string& why);
  std::string buffer_;
  size_t pos_ = 0;
  TFtpReply current_;
  size_t current_bytes_ = 0;
  bool in_reply_ = false;
  bool failed_ = false;
  bool too_long_ = false;
  std::string error_;
};

// "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": host and port. The
// parentheses are optional, as some servers leave them out.
bool ParsePasvReply(std::string_view text, std::string& host, uint16_t& port);
// "229 Entering Extended Passive Mode (|||port|)" with any delimiter.
bool ParseEpsvReply(std::string_view text, uint16_t& port);

}  // namespace tw
