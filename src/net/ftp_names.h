#pragma once
// File names on FTP servers that do not speak UTF-8. Such servers store the
// bytes a client sent; most older ones hold Latin-1 (ISO 8859-1) names.
// Names that arrive as valid UTF-8 are taken as UTF-8; any other name is
// read as Latin-1. Going back, each path part is sent in the form the server
// used for it, so that a name listed, downloaded and uploaded again keeps
// the server's bytes.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tw {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool IsValidUtf8(std::string_view s);
// Every byte as the Unicode character of that value.
std::string Latin1ToUtf8(std::string_view s);
// False (out unspecified) when `s` is not valid UTF-8 or holds a character
// past U+00FF.
bool Utf8ToLatin1(std::string_view s, std::string& out);

class TServerNames {
 public:
  // The one store of this process for `server` (host and port): the
  // connections of a run list and transfer on different connections, and
  // each must send a name back in the form any of them saw.
  static std::shared_ptr<TServerNames> Shared(const std::string& server);

  // A name (or a path) as the server sent it, as UTF-8; remembers in which
  // form each of its parts came.
  std::string FromServer(const std::string& bytes);
  // A "/"-separated path as the server's bytes: a part the server sent as
  // Latin-1 goes back so, one it sent as UTF-8 stays. A part not seen yet
  // goes as Latin-1 when it can, unless every non-ASCII name the server
  // showed so far was UTF-8: such a server evidently stores UTF-8.
  std::string ToServer(const std::string& path) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  // Non-ASCII parts seen from the server: true when they came as Latin-1.
  std::map<std::string, bool, std::less<>> latin1_;
  bool saw_latin1_ = false, saw_utf8_ = false;
  static constexpr size_t kMaxRemembered = 100000;
};

}  // namespace tw
