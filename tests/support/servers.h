// Real servers for tests, started on loopback and stopped by the test.
//
// NginxServer and VsftpdServer run the Debian packages' programs (installed
// by scripts/install-deps.sh) as child processes with a generated
// configuration in a temporary folder that also holds their pid file, logs
// and scratch folders. Each listens on 127.0.0.1 at a port that was free a
// moment before; when the port was taken in between, the start is retried
// with another one. The constructor returns when the server accepts
// connections and throws std::runtime_error (with the server's logs) when it
// cannot be started. The destructor stops the server's whole process group
// (SIGTERM, then SIGKILL after 5 s).
//
// RawHttpServer is an in-process server for answers no real server gives on
// purpose: a body cut short, a stall after the headers, a closed connection
// without a reply.
//
// The FTP login fixture (VsftpdServer::Options::user): vsftpd checks
// non-anonymous logins through PAM. The harness uses "virtual users" of
// pam_userdb: the PAM service /etc/pam.d/tessaril-test-ftp, written by the
// harness when missing (always the same two lines), checks the name and
// password against the Berkeley DB file "tessaril-ftp-users.db" in the
// working folder of the vsftpd that asks, which is the server's own temporary
// folder; db_load (package db-util) builds that file at start. A logged-in
// user is mapped to the system user "ftp" (created by the vsftpd package)
// and locked into Options::user_root. Nothing else on the system changes:
// no system user is added and no password is stored outside the temporary
// folder. This needs root (writing /etc/pam.d, chroot); see LoginSupported.
//
// Without root, vsftpd runs as the launching user (run_as_launching_user):
// anonymous only and without chroot. It starts in `root`, but absolute paths
// are the machine's (see VsftpdServer::ClientPath).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace tessaril::testing {

// A loopback TCP port that was free when asked: bound to 127.0.0.1 and
// released. Connecting to it right after is refused (unless someone took it).
uint16_t FreeLoopbackPort();

// A started child process in its own process group, with its output in
// `log_path`. Stops the group when destroyed.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `argv` (argv[0] searched in PATH, /usr/sbin and /sbin) in `cwd`.
  // Throws when the program is not found or cannot be started.
  void Start(const std::vector<std::string>& argv, const std::string& cwd, const std::string& log_path);
  // Waits until 127.0.0.1:port accepts a connection. False when the
  // process ended first or `timeout` passed.
  bool WaitAccepting(uint16_t port, std::chrono::milliseconds timeout);
  // Waits for the process to end by itself: its exit status (128 + signal
  // number when killed), or -1 when it still runs after `timeout`.
  int WaitExit(std::chrono::milliseconds timeout);
  // SIGTERM to the group, SIGKILL after 5 s; reaps the process.
  void Stop();
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// nginx serving `root` over HTTP on 127.0.0.1.
//
// Besides the files of `root` it answers:
//   /forbidden/...       status 403
//   /nolength/NAME       the file root/nolength/NAME without Content-Length
//                        (chunked transfer coding)
//   /nolength-close/NAME the same file without Content-Length and without
//                        chunked coding: the connection end marks the body end
//   /redirect/PATH       status 302 with "Location: /PATH"
// The access log has one line per request: "CONN REQS METHOD URI STATUS",
// where CONN is nginx's connection number and REQS the number of requests
// seen on that connection so far.
//
// With Options::tls it serves HTTPS only, with a server certificate for
// 127.0.0.1 (IP address) and "localhost" issued by a test CA that is made
// for this server at start (openssl command-line tool) in its temporary
// folder; CaFile() names the CA certificate for clients to trust.
// Static files answer byte ranges ("Accept-Ranges: bytes", 206) unless
// Options::byte_ranges is false: then a ranged request gets the whole file
// with 200 and no Accept-Ranges header.
class NginxServer {
 public:
  struct Options {
    std::string extra_server_config;  // lines added inside the server block
    bool tls = false;
    bool byte_ranges = true;
  };

  explicit NginxServer(std::string root) : NginxServer(std::move(root), Options()) {}
  NginxServer(std::string root, Options options);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT/" + path ("https://..." with Options::tls)
  std::string Url(std::string_view path = "") const;
  // The test CA's certificate (PEM) with Options::tls, else empty.
  std::string CaFile() const;
  // The access log lines. nginx writes a line once it has sent the whole
  // response, so the client may see the end first: this waits (up to 5 s)
  // until there are at least `at_least` lines.
  std::vector<std::string> AccessLog(size_t at_least = 0) const;
  // The access log once it has stopped growing (no new line for 200 ms, at
  // most 5 s): a count taken between two runs includes all of the first.
  std::vector<std::string> SettledAccessLog() const;
  // Error log, access log and the program's output, for failure messages.
  std::string Logs() const;

 private:
  std::string dir_;
  uint16_t port_ = 0;
  bool tls_ = false;
  ChildProcess process_;
};

// vsftpd serving `root` to anonymous users on 127.0.0.1, in passive mode
// (binary and ASCII), read-only. The served folders and their content are
// made readable for everyone (the anonymous session runs as the system user
// "ftp" inside a chroot). Failed logins are answered at once.
class VsftpdServer {
 public:
  struct Options {
    // A login with this name and password besides anonymous ones (empty:
    // anonymous only). Needs LoginSupported().
    std::string user;
    std::string password;
    std::string user_root;  // the logged-in user's folder; empty: `root`
  };

  explicit VsftpdServer(std::string root) : VsftpdServer(std::move(root), Options()) {}
  VsftpdServer(std::string root, Options options);
  ~VsftpdServer();
  VsftpdServer(const VsftpdServer&) = delete;
  VsftpdServer& operator=(const VsftpdServer&) = delete;

  // True when a login user can be set up: the process runs as root.
  static bool LoginSupported();

  uint16_t port() const { return port_; }
  // The absolute path a client uses for `path` below the anonymous root:
  // "/" + path when running as root (chroot), else the real path.
  std::string ClientPath(std::string_view path) const;
  // vsftpd's log (every command and reply; passwords are masked by vsftpd)
  // and the program's output.
  std::string Logs() const;

 private:
  std::string dir_;
  std::string client_root_;
  uint16_t port_ = 0;
  ChildProcess process_;
};

// A loopback HTTP server with canned answers. Connection i reads the request
// head (up to the blank line, or until 2 s passed), is answered with
// replies[min(i, n-1)].bytes, held open for its `hold` (ended early when the
// client closes or the server stops), then closed. One connection at a
// time.
class RawHttpServer {
 public:
  struct Reply {
    std::string bytes;
    std::chrono::milliseconds hold{0};
  };

  explicit RawHttpServer(std::vector<Reply> replies);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT/" + path
  std::string Url(std::string_view path = "") const;
  int connections() const { return connections_.load(); }
  // The request heads received, in order.
  std::vector<std::string> requests() const;

 private:
  void Serve();

  std::vector<Reply> replies_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A loopback HTTP proxy that damages chosen responses. Plain HTTP on both
// sides. Clients talk to it as if it were the origin server (Url()), or
// through it as a forward proxy (absolute request targets are accepted);
// either way each request is sent to `upstream_host`:`upstream_port` on a
// fresh connection, and the whole answer is read before it is passed on.
// Client connections are kept alive where the answer's framing allows, and
// served concurrently, one thread each.
//
// Requests are numbered from 1 in the order their heads arrive, over all
// client connections. A fault set for request N applies to its answer:
//   kFlipByte  the body byte at `offset` (clamped to the body) is inverted;
//   kCutBody   the head and the first `offset` body bytes are sent, then the
//              connection is closed;
//   kStall     the head and the first `offset` body bytes are sent, then
//              nothing more until the client closes or the proxy stops;
//   kNoReply   the connection is closed without an answer.
// Offsets count bytes of the body as sent by the upstream, so for a chunked
// answer they include the chunk framing.
class FlakyProxy {
 public:
  enum class FaultKind { kFlipByte, kCutBody, kStall, kNoReply };
  struct Fault {
    int request = 1;  // the request number it applies to
    FaultKind kind = FaultKind::kFlipByte;
    uint64_t offset = 0;
  };
  struct Request {
    std::string method;
    std::string path;   // origin form: "/file?query"
    std::string range;  // the Range header's value, empty when absent
  };

  FlakyProxy(std::string upstream_host, uint16_t upstream_port, std::vector<Fault> faults = {});
  ~FlakyProxy();
  FlakyProxy(const FlakyProxy&) = delete;
  FlakyProxy& operator=(const FlakyProxy&) = delete;

  void AddFault(Fault fault);
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT/" + path
  std::string Url(std::string_view path = "") const;
  // The requests received, in order of their numbers.
  std::vector<Request> requests() const;
  int connections() const { return connections_.load(); }

 private:
  void Accept();
  void Serve(int fd);
  bool ServeOne(int fd, std::string& pending);

  std::string upstream_host_;
  uint16_t upstream_port_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<Fault> faults_;         // guarded by mutex_
  std::vector<Request> requests_;     // guarded by mutex_
  std::vector<std::thread> workers_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace tessaril::testing
