// A scripted SMTP peer for outworker's tests, in a thread of the test: it answers each
// command line by its verb from a table of replies, takes DATA up to the final ".", and keeps
// every byte it received.
//
// Keys of the table: "greeting" ("endless": 220- continuation lines without end), "HELO",
// "EHLO", "MAIL", "RCPT" or "RCPT <address>" (that recipient only), "DATA", "." or ".N" (the
// reply to the N-th message's final dot, from 1), "DATA!" (the DATA reply even without a
// recipient taken), and any other verb. A reply "drop" closes
// the connection instead of answering. Like a real server it refuses RCPT before a MAIL it took
// and DATA before a RCPT it took, so that a pipelined client meets the replies RFC 2920 gives.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/common/qtypes.h"

namespace oshtest {

using Replies = std::map<std::string, std::string>;

class ScriptedPeer {
 public:
  explicit ScriptedPeer(Replies replies, const char* address = "127.0.0.1", u16 port = 0)
      : replies_(std::move(replies)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    a.sin_port = htons(port);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 4);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  u16 port() const { return port_; }
  std::string Received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  // The received text with the body cut out: the commands only.
  std::vector<std::string> Commands() {
    std::lock_guard<std::mutex> lock(mu_);
    return commands_;
  }
  // The message texts as sent (dot-stuffed, CR LF), in order.
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_;
  }
  std::string Body() {
    std::lock_guard<std::mutex> lock(mu_);
    return body_;
  }
  // Connections accepted so far.
  int Connections() const { return connections_; }
  // Envelopes whose MAIL and DATA came in one read (a pipelined client's single write).
  int GroupedEnvelopes() const { return grouped_; }

 private:
  static std::string RcptAddress(const std::string& line) {
    std::size_t open = line.find('<');
    std::size_t close = line.rfind('>');
    return open != std::string::npos && close != std::string::npos && close > open
               ? line.substr(open + 1, close - open - 1)
               : std::string();
  }
  std::string Reply(const std::string& verb, const char* fallback) {
    auto it = replies_.find(verb);
    std::string r = it != replies_.end() ? it->second : fallback;
    return r;
  }
  bool Send(int fd, const std::string& bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  void Serve() {
    pollfd p{listener_, POLLIN, 0};
    while (!stop_) {
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      Session(fd);
      close(fd);
    }
  }
  void Session(int fd) {
    const std::string greeting = Reply("greeting", "220 peer ready\r\n");
    if (greeting == "endless") {
      while (!stop_ && Send(fd, "220-and more\r\n")) {
      }
      return;
    }
    if (!Send(fd, greeting)) return;
    std::string pending;
    bool in_data = false;
    bool mail_ok = false;  // the current transaction's MAIL was taken
    bool rcpt_ok = false;  // and a RCPT of it
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) {
        if (stop_) return;
        continue;
      }
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      {
        std::lock_guard<std::mutex> lock(mu_);
        received_.append(buf, static_cast<std::size_t>(n));
      }
      pending.append(buf, static_cast<std::size_t>(n));
      bool mail_in_read = false;
      for (;;) {
        if (in_data) {
          // An empty text is the final "." alone.
          const bool empty = pending.compare(0, 3, ".\r\n") == 0;
          std::size_t end = empty ? 0 : pending.find("\r\n.\r\n");
          if (end == std::string::npos) break;
          {
            std::lock_guard<std::mutex> lock(mu_);
            body_ = empty ? std::string() : pending.substr(0, end + 2);
            bodies_.push_back(body_);
            commands_.push_back(".");
          }
          pending.erase(0, empty ? 3 : end + 5);
          in_data = false;
          ++messages_;
          rcpt_ok = false;
          mail_ok = false;
          std::string dot = Reply("." + std::to_string(messages_), "");
          if (dot.empty()) dot = Reply(".", "250 stored\r\n");
          if (dot == "drop") return;
          if (!Send(fd, dot)) return;
          continue;
        }
        std::size_t eol = pending.find("\r\n");
        if (eol == std::string::npos) break;
        std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 2);
        {
          std::lock_guard<std::mutex> lock(mu_);
          commands_.push_back(line);
        }
        std::string verb = line.substr(0, line.find_first_of(" :"));
        std::string reply;
        if (verb == "EHLO") {
          reply = Reply("EHLO", "250-peer\r\n250 ETRN\r\n");
        } else if (verb == "HELO") {
          reply = Reply("HELO", "250 peer\r\n");
        } else if (verb == "RCPT" && !mail_ok) {
          reply = "503 need MAIL first\r\n";
        } else if (verb == "RCPT") {
          reply = Reply("RCPT " + RcptAddress(line), "");
          if (reply.empty()) reply = Reply("RCPT", "250 ok\r\n");
        } else if (verb == "DATA") {
          // As RFC 2920 asks of a server: no DATA without a recipient it took.
          reply = rcpt_ok ? Reply("DATA", "354 go ahead\r\n") : "554 no valid recipients\r\n";
          if (replies_.count("DATA!") != 0) reply = replies_["DATA!"];  // a careless server
          if (mail_in_read) ++grouped_;
        } else if (verb == "QUIT") {
          reply = "221 bye\r\n";
        } else {
          reply = Reply(verb, "250 ok\r\n");
        }
        if (reply == "drop") return;
        if (verb == "MAIL" || verb == "RSET") rcpt_ok = false;
        if (verb == "RSET") mail_ok = false;
        if (verb == "MAIL") mail_ok = reply[0] == '2';
        if (verb == "MAIL") mail_in_read = true;
        if (verb == "RCPT" && reply[0] == '2') rcpt_ok = true;
        if (verb == "DATA" && reply.rfind("354", 0) == 0) in_data = true;
        if (!Send(fd, reply)) return;
        if (verb == "QUIT") return;
      }
    }
  }

  std::map<std::string, std::string> replies_;
  int listener_ = -1;
  u16 port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string received_;
  std::vector<std::string> commands_;
  std::vector<std::string> bodies_;
  std::string body_;  // the last message's text as sent, before the final "."
  int messages_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> grouped_{0};
};

}  // namespace oshtest
