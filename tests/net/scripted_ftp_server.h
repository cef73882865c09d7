#pragma once
// A scripted FTP server on 127.0.0.1 that misbehaves on purpose: answers a
// real server would not give, but a hostile or broken one can. One control
// connection at a time; commands are answered by a script first, then by
// plain defaults.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tw::test {

inline int ListenLocal(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 4);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// False when the peer is gone.
inline bool SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// `count` Unix listing lines of small files named f<n>.txt, n from `first`.
inline std::string ListingLines(int64_t first, int count) {
  std::string out;
  for (int64_t n = first; n < first + count; ++n)
    out += "-rw-r--r-- 1 u g 12 Jan 14  2020 f" + std::to_string(n) + ".txt\r\n";
  return out;
}

// One control connection at a time; commands are answered by `script`
// first, then by plain defaults. Data connections are passive only.
class ScriptedServer {
 public:
  std::function<std::optional<std::string>(const std::string&)> script;
  std::string greeting = "220 scripted\r\n";
  std::string feat = "211-Features:\r\n SIZE\r\n211 End\r\n";
  std::string pasv_host = "127,0,0,1";
  std::string data_out;  // sent for LIST, MLSD and RETR
  // When set, replaces data_out: chunk i of the data, sent one after the
  // other until a chunk is empty, the client drops the data connection or
  // the server stops (an endless listing never returns an empty chunk).
  std::function<std::string(int64_t i)> data_chunk;
  std::atomic<int64_t> data_sent{0};         // bytes of data_chunk sent so far
  std::string final_reply = "226 Done\r\n";  // after the data
  bool hang_after_data = false;              // send data_out, then nothing
  // Opens every transfer; a RETR's may state the file's size, as in
  // "150 Opening BINARY mode data connection for f (1234 bytes)".
  std::string opening = "150 here it comes\r\n";

  // Commands answered by their verb from `answers`, the rest by default.
  void AnswerByVerb(std::map<std::string, std::string> answers) {
    script = [answers = std::move(answers)](const std::string& cmd) -> std::optional<std::string> {
      auto it = answers.find(cmd.substr(0, cmd.find(' ')));
      if (it == answers.end()) return std::nullopt;
      return it->second;
    };
  }

  ScriptedServer() {
    listen_fd_ = ListenLocal(port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (ctrl_fd_ >= 0) ::shutdown(ctrl_fd_, SHUT_RDWR);
    thread_.join();
    close(listen_fd_);
  }
  int port = 0;
  std::vector<std::string> Commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }
  // The commands that had the next one already waiting behind them when
  // they were read: sent without waiting for their answer.
  std::vector<std::string> CommandsSentAhead() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_ahead_;
  }
  std::string Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  void Serve() {
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    ctrl_fd_ = fd;
    SendAll(fd, greeting);
    std::string buf;
    char tmp[4096];
    int data_listen = -1;
    while (!stop_) {
      size_t nl = buf.find('\n');
      if (nl == std::string::npos) {
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buf.append(tmp, size_t(n));
        continue;
      }
      std::string cmd = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (!cmd.empty() && cmd.back() == '\r') cmd.pop_back();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(cmd);
        if (buf.find('\n') != std::string::npos) sent_ahead_.push_back(cmd);
      }
      std::string verb = cmd.substr(0, cmd.find(' '));
      if (script) {
        if (auto answer = script(cmd)) {
          SendAll(fd, *answer);
          continue;
        }
      }
      if (verb == "USER")
        SendAll(fd, "331 pass\r\n");
      else if (verb == "PASS")
        SendAll(fd, "230 in\r\n");
      else if (verb == "FEAT")
        SendAll(fd, feat);
      else if (verb == "PWD")
        SendAll(fd, "257 \"/home\" is cwd\r\n");
      else if (verb == "CWD")
        SendAll(fd, "250 ok\r\n");
      else if (verb == "TYPE")
        SendAll(fd, "200 ok\r\n");
      else if (verb == "EPSV")
        SendAll(fd, "502 no\r\n");
      else if (verb == "SIZE")
        SendAll(fd, "213 " + std::to_string(data_out.size()) + "\r\n");
      else if (verb == "REST")
        SendAll(fd, "350 Restarting\r\n");
      else if (verb == "ABOR")
        SendAll(fd, "226 Aborted\r\n");
      else if (verb == "NOOP")
        SendAll(fd, "200 ok\r\n");
      else if (verb == "QUIT") {
        SendAll(fd, "221 bye\r\n");
        break;
      } else if (verb == "PASV") {
        int dport = 0;
        if (data_listen >= 0) close(data_listen);
        data_listen = ListenLocal(dport);
        SendAll(fd, "227 Entering Passive Mode (" + pasv_host + "," + std::to_string(dport / 256) +
                        "," + std::to_string(dport % 256) + ")\r\n");
      } else if (verb == "LIST" || verb == "MLSD" || verb == "RETR" || verb == "STOR") {
        SendAll(fd, opening);
        pollfd p{data_listen, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        int dfd = accept(data_listen, nullptr, nullptr);
        if (verb == "STOR") {
          ssize_t n;
          while ((n = recv(dfd, tmp, sizeof tmp, 0)) > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.append(tmp, size_t(n));
          }
        } else if (data_chunk) {
          for (int64_t i = 0; !stop_; ++i) {
            const std::string chunk = data_chunk(i);
            if (chunk.empty() || !SendAll(dfd, chunk)) break;
            data_sent += int64_t(chunk.size());
          }
        } else {
          SendAll(dfd, data_out);
        }
        if (hang_after_data) {
          while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          close(dfd);
          break;
        }
        close(dfd);
        SendAll(fd, final_reply);
      } else {
        SendAll(fd, "502 not here\r\n");
      }
    }
    if (data_listen >= 0) close(data_listen);
    ctrl_fd_ = -1;
    close(fd);
  }

  int listen_fd_ = -1;
  std::atomic<int> ctrl_fd_{-1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> commands_;
  std::vector<std::string> sent_ahead_;
  std::string received_;
};

}  // namespace tw::test
