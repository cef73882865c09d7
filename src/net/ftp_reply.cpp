/*
 * Assembles FTP control replies from buffered bytes and reads the data connection's address or
 * port out of PASV and EPSV replies. Next takes whole lines from buffer_ at pos_ and gathers them
 * in current_ until the closing line, then hands the reply over. If the bytes run out first, it
 * returns rrNeedMore and keeps the partial reply for the next call. A broken limit or text that
 * starts no reply goes through Fail, after which Next returns rrError until Reset.
 */
#include "net/ftp_reply.h"

#include <cctype>

namespace tw {

std::string TFtpReply::Text() const {
  std::string s;
  for (size_t i = 0; i < Lines.size(); ++i) {
    if (i) s += "\r\n";
    s += Lines[i];
  }
  return s;
}

std::string TFtpReply::Message() const {
  if (Lines.empty()) return {};
  const std::string& l = Lines.front();
  // Skips the three digits and the separator: "220 Ready" gives "Ready", a bare "220" gives an
  // empty string.
  return l.size() > 4 ? l.substr(4) : std::string();
}

namespace {
bool StartsWith(const std::string& s, const char* p) {
  return s.rfind(p, 0) == 0;
}
}  // namespace

void TFtpReplyReader::Reset() {
  buffer_.clear();
  pos_ = 0;
  current_ = TFtpReply();
  current_bytes_ = 0;
  in_reply_ = false;
  failed_ = false;
  too_long_ = false;
  error_.clear();
}

TFtpReplyReader::TResult TFtpReplyReader::Fail(const std::string& why) {
  failed_ = true;
  // The kind of failure is read from the wording: a message for anything but a size limit must
  // begin with "Unexpected", or it counts as too long.
  too_long_ = !StartsWith(why, "Unexpected");
  error_ = why;
  return rrError;
}

namespace {
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// "ddd" followed by ' ' or '-' (or the end: "220" alone is accepted as final).
bool ReplyStart(std::string_view line, int& code, char& sep) {
  if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2])) return false;
  if (line[0] < '1' || line[0] > '6') return false;
  if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return false;
  code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  sep = line.size() > 3 ? line[3] : ' ';
  return true;
}
}  // namespace

TFtpReplyReader::TResult TFtpReplyReader::Next(TFtpReply& out) {
  if (failed_) return rrError;
  for (;;) {
    size_t nl = buffer_.find('\n', pos_);
    if (nl == std::string::npos) {
      // Limits the unfinished line too, so a server that never sends a line end cannot make the
      // buffer grow without bound.
      if (buffer_.size() - pos_ > kMaxLine) return Fail("Reply line longer than 64 KiB");
      // Keep the buffer small once consumed lines pile up at its front.
      if (pos_ > 0 && pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = 0;
      } else if (pos_ > 65536) {
        // Erasing shifts the remaining bytes, so it waits until more than 64 KiB are consumed.
        // pos_ indexes buffer_ and must be reset with it.
        buffer_.erase(0, pos_);
        pos_ = 0;
      }
      return rrNeedMore;
    }
    size_t len = nl - pos_;
    if (len > kMaxLine) return Fail("Reply line longer than 64 KiB");
    // A view into buffer_, so the line has to be copied into Lines before the buffer is cleared
    // below.
    std::string_view line(buffer_.data() + pos_, len);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos_ = nl + 1;

    int code = 0;
    char sep = ' ';
    if (!in_reply_) {
      if (line.empty()) continue;  // stray blank line between replies
      if (!ReplyStart(line, code, sep))
        return Fail("Unexpected text from the server: " + std::string(line.substr(0, 80)));
      current_ = TFtpReply();
      current_.Code = code;
      current_bytes_ = 0;
      in_reply_ = true;
    }
    current_.Lines.emplace_back(line);
    current_bytes_ += line.size() + 2;
    if (current_.Lines.size() > kMaxLines) return Fail("Reply with more than 10000 lines");
    if (current_bytes_ > kMaxReplyBytes) return Fail("Reply larger than 8 MiB");
    bool last;
    if (current_.Lines.size() == 1) {
      ReplyStart(line, code, sep);
      last = sep == ' ';
    } else {
      // After "230-Hello", the lines "230-More" and "220 text" are content; only "230 " with the
      // same code, or "230" alone, closes the reply.
      last = ReplyStart(line, code, sep) && code == current_.Code && sep == ' ';
    }
    if (last) {
      in_reply_ = false;
      out = std::move(current_);
      current_ = TFtpReply();
      if (pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = 0;
      }
      return rrReply;
    }
  }
}

namespace {
bool ReadNumber(std::string_view s, size_t& i, unsigned max, unsigned& out) {
  if (i >= s.size() || !IsDigit(s[i])) return false;
  unsigned v = 0;
  size_t start = i;
  while (i < s.size() && IsDigit(s[i])) {
    v = v * 10 + unsigned(s[i] - '0');
    // Checked at each digit, so `v` cannot overflow. The length test refuses a seventh digit,
    // which stops long runs of leading zeros.
    if (v > max || i - start > 5) return false;
    ++i;
  }
  out = v;
  return true;
}
}  // namespace

bool ParsePasvReply(std::string_view text, std::string& host, uint16_t& port) {
  // Skip the reply code itself, then try each digit run as the start of the
  // six numbers.
  size_t start = text.size() >= 4 && IsDigit(text[0]) ? 4 : 0;
  for (size_t i = start; i < text.size(); ++i) {
    // Starts only at the front of a digit run; otherwise "1192,168,1,2,4,1" would fail at 1192 and
    // then match from 192.
    if (!IsDigit(text[i]) || (i > 0 && IsDigit(text[i - 1]))) continue;
    size_t j = i;
    unsigned n[6];
    bool ok = true;
    for (int k = 0; k < 6 && ok; ++k) {
      if (k > 0) {
        while (j < text.size() && text[j] == ' ') ++j;
        if (j >= text.size() || text[j] != ',') {
          ok = false;
          break;
        }
        ++j;
        while (j < text.size() && text[j] == ' ') ++j;
      }
      ok = ReadNumber(text, j, 255, n[k]);
    }
    if (!ok) continue;
    host = std::to_string(n[0]) + "." + std::to_string(n[1]) + "." + std::to_string(n[2]) + "." +
           std::to_string(n[3]);
    // High byte first: 4,1 gives 4 * 256 + 1 = 1025. Port 0 returns false without trying later
    // digits, with host and port already overwritten.
    port = uint16_t(n[4] * 256 + n[5]);
    return port != 0;
  }
  return false;
}

bool ParseEpsvReply(std::string_view text, uint16_t& port) {
  size_t open = text.find('(');
  if (open == std::string_view::npos) return false;
  size_t i = open + 1;
  if (i + 3 > text.size()) return false;
  char d = text[i];
  // The delimiter is the server's choice of printable character, as in "(|||50001|)". A digit is
  // refused because it could not be told from the port.
  if (d < 33 || d > 126 || IsDigit(d)) return false;
  if (text[i + 1] != d || text[i + 2] != d) return false;
  i += 3;
  unsigned v = 0;
  if (!ReadNumber(text, i, 65535, v)) return false;
  if (i >= text.size() || text[i] != d) return false;
  if (i + 1 >= text.size() || text[i + 1] != ')') return false;
  if (v == 0) return false;
  port = uint16_t(v);
  return true;
}

}  // namespace tw
