/*
 * Test fixtures that run real and fake servers on 127.0.0.1. ChildProcess spawns a program in its
 * own process group, appends its output to a log file and can stop the whole group. NginxServer
 * and VsftpdServer write a config into a fresh temporary folder and start the server through
 * ChildProcess on a port from FreeLoopbackPort, retrying up to kStartAttempts times when it does
 * not accept connections. RawHttpServer answers each connection with canned bytes on a background
 * thread, and FlakyProxy forwards HTTP requests upstream and can corrupt, cut, stall or drop the
 * answer to a chosen request. The in-process servers stop when one byte is written to a wake pipe
 * that each of their polls also watches.
 */
#include "support/servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

// Passed to posix_spawn so that children inherit the test's environment.
extern char** environ;

namespace tessaril::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Retries exist because the port from FreeLoopbackPort is closed before the server binds it, so
// something else may take it in between.
constexpr int kStartAttempts = 4;
constexpr auto kStartTimeout = 10s;

// A missing file yields an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The stream is closed before it is checked, so errors that show up on the final flush are caught
// too.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

// mkdtemp replaces the XXXXXX in place, so the returned pattern is the new folder's path.
std::string MakeTempDir(const char* prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
  return pattern;
}

// Errors are ignored; an empty path removes nothing.
void RemoveTree(const std::string& path) {
  std::error_code ec;
  if (!path.empty()) fs::remove_all(path, ec);
}

// A name holding a '/' is returned unchecked. Otherwise PATH is searched first, then fixed system
// folders, so programs in sbin folders are found even when PATH lacks them. Empty PATH entries are
// skipped rather than taken as the working folder.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string dirs = getenv("PATH") ? getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream in(dirs);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error(name + " not found (scripts/install-deps.sh installs it)");
}

// Makes `path` and everything below it readable (and folders searchable)
// for everyone.
void MakeWorldReadable(const std::string& path) {
  // The top gets owner rights plus read and search for group and others. Entries below get read,
  // and folders also search. Errors are ignored, and any iteration error ends the walk.
  std::error_code ec;
  fs::permissions(path, fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::owner_all,
                  fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::perms add = fs::perms::others_read | fs::perms::group_read | fs::perms::owner_read;
    if (it->is_directory(ec)) add |= fs::perms::others_exec | fs::perms::group_exec | fs::perms::owner_exec;
    fs::permissions(it->path(), add, fs::perm_options::add, ec);
  }
}

}  // namespace

namespace {

// A TCP socket bound to a free port on 127.0.0.1, listening when `backlog`
// is given; its port in *port. Throws, naming `what`, on failure.
int BindLoopback(const char* what, std::optional<int> backlog, uint16_t* port) {
  // The zeroed address has port 0, so the kernel picks a free port; getsockname reads it back.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string(what) + ": socket: " + strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      (backlog && ::listen(fd, *backlog) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // errno is saved because close may change it.
    int e = errno;
    ::close(fd);
    throw std::runtime_error(std::string(what) + ": " + strerror(e));
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// The socket is closed before returning, so the port is only likely to be free when it is used.
uint16_t FreeLoopbackPort() {
  uint16_t port = 0;
  ::close(BindLoopback("free port", std::nullopt, &port));
  return port;
}

// ---------------------------------------------------------------------------
// ChildProcess

ChildProcess::~ChildProcess() { Stop(); }

// Stops any previous child first. args[0] is replaced by the resolved path, so `program` must stay
// alive until posix_spawn returns.
void ChildProcess::Start(const std::vector<std::string>& argv, const std::string& cwd,
                          const std::string& log_path) {
  Stop();
  std::string program = FindProgram(argv.at(0));
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args[0] = program.data();
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // stdout is appended to the log and stderr duplicated onto it, so both streams interleave in one
  // file shared across restarts.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // addchdir_np is a glibc extension; the child starts in `cwd`.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Its own process group, so that Stop() reaches the server's children
  // (vsftpd forks one per session).
  posix_spawnattr_setpgroup(&attr, 0);
  // An empty mask and default handling of SIGPIPE, SIGTERM and SIGCHLD keep the child from
  // inheriting blocked or ignored signals, so Stop's SIGTERM takes effect.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + strerror(rc));
  pid_ = pid;
}

// Tries to connect every 10 ms until the deadline. It returns false at once when the child has
// exited; that child is reaped and pid_ reset.
bool ChildProcess::WaitAccepting(uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port);
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
      ::close(fd);
      if (ok) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Returns the exit code, 128 plus the signal for a killed child, or -1 on timeout or when no child
// runs; on timeout the child keeps running.
int ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

// Sends SIGTERM to the group and to the child, then polls for up to 5 s before SIGKILL. ECHILD
// means the child was already reaped.
void ChildProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Session processes left in the group (their parent is gone).
  ::kill(-pid_, SIGKILL);
  pid_ = -1;
}

// ---------------------------------------------------------------------------
// NginxServer

namespace {

// A test CA (ca.crt, ca.key) and a server certificate it issued for
// 127.0.0.1 and "localhost" (server.crt, server.key), in `dir`. P-256 keys:
// made in milliseconds.
void MakeTestCertificates(const std::string& dir) {
  // Each openssl run writes its output to openssl.out. A nonzero status, or -1 on timeout, throws
  // with that output.
  auto run = [&dir](const std::vector<std::string>& argv) {
    std::string output = dir + "/openssl.out";
    ChildProcess openssl;
    openssl.Start(argv, dir, output);
    if (openssl.WaitExit(kStartTimeout) != 0)
      throw std::runtime_error("openssl failed:\n" + ReadText(output));
  };
  WriteText(dir + "/server.ext",
            "basicConstraints = critical, CA:FALSE\n"
            "keyUsage = critical, digitalSignature\n"
            "extendedKeyUsage = serverAuth\n"
            "subjectAltName = IP:127.0.0.1, DNS:localhost\n"
            "subjectKeyIdentifier = hash\n"
            "authorityKeyIdentifier = keyid\n");
  // A self-signed CA valid for two days, allowed to sign certificates.
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=Tessaril Test CA",  //
       "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"});
  // The CA signs the server request with serial 1 and the extensions above.
  run({"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-set_serial",
       "1", "-out", "server.crt", "-days", "2", "-extfile", "server.ext"});
}

}  // namespace

// The temp subfolders exist before the config points nginx at them. The root is made absolute
// because nginx resolves a relative root against its prefix. Certificates are made once, outside
// the retry loop; a failure there removes the temporary folder.
NginxServer::NginxServer(std::string root, Options options) {
  dir_ = MakeTempDir("tessaril-nginx");
  for (const char* sub : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) fs::create_directory(dir_ + "/" + sub);
  root = fs::absolute(root).string();
  tls_ = options.tls;
  if (tls_) {
    try {
      MakeTestCertificates(dir_);
    } catch (...) {
      RemoveTree(dir_);
      throw;
    }
  }
  std::string last_output;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    // A new port on every attempt, since the last one may have been taken.
    port_ = FreeLoopbackPort();
    std::ostringstream conf;
    // daemon off and master_process off keep nginx in the foreground as one process, so
    // ChildProcess tracks and stops the server itself. The log format records the connection
    // serial number and the request count on it, so tests can tell when a connection was reused.
    conf << "daemon off;\n"
         << "master_process off;\n"
         << "worker_processes 1;\n"
         << "pid " << dir_ << "/nginx.pid;\n"
         << "error_log " << dir_ << "/error.log info;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  log_format tessaril '$connection $connection_requests $request_method $request_uri $status';\n"
         << "  access_log " << dir_ << "/access.log tessaril;\n"
         << "  client_body_temp_path " << dir_ << "/client_body;\n"
         << "  proxy_temp_path " << dir_ << "/proxy;\n"
         << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n"
         << "  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
         << "  scgi_temp_path " << dir_ << "/scgi;\n"
         << "  default_type application/octet-stream;\n"
         << "  keepalive_timeout 60s;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << (tls_ ? " ssl" : "") << ";\n"
         << (tls_ ? "    ssl_certificate " + dir_ + "/server.crt;\n" : std::string())
         << (tls_ ? "    ssl_certificate_key " + dir_ + "/server.key;\n" : std::string())
         // No ranges at all: whole files with 200, no Accept-Ranges.
         << (options.byte_ranges ? "" : "    max_ranges 0;\n")
         << "    root " << root << ";\n"
         << "    location /forbidden/ { return 403; }\n"
         // The SSI filter drops Content-Length from what it passes on.
         << "    location /nolength/ { ssi on; ssi_types *; }\n"
         << "    location /nolength-close/ { alias " << root << "/nolength/; ssi on; ssi_types *; "
         << "chunked_transfer_encoding off; }\n"
         << "    location ~ ^/redirect/(.*)$ { return 302 /$1; }\n"
         << options.extra_server_config << "\n"
         << "  }\n"
         << "}\n";
    WriteText(dir_ + "/nginx.conf", conf.str());
    std::string output = dir_ + "/nginx.out";
    // -p makes dir_ the prefix, and -e sets the error log before the config is read.
    process_.Start({"nginx", "-p", dir_ + "/", "-e", dir_ + "/error.log", "-c", dir_ + "/nginx.conf"}, dir_, output);
    if (process_.WaitAccepting(port_, kStartTimeout)) return;
    // Logs are kept so that the final error shows why the last attempt failed.
    process_.Stop();
    last_output = Logs();
  }
  RemoveTree(dir_);
  throw std::runtime_error("nginx did not start:\n" + last_output);
}

NginxServer::~NginxServer() {
  process_.Stop();
  RemoveTree(dir_);
}

std::string NginxServer::Url(std::string_view path) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + "/" + std::string(path);
}

// Empty without TLS.
std::string NginxServer::CaFile() const { return tls_ ? dir_ + "/ca.crt" : std::string(); }

// Rereads the file every 5 ms until it has at least `at_least` lines, since nginx may write a line
// after the client already has its answer. After 5 s it returns whatever is there.
std::vector<std::string> NginxServer::AccessLog(size_t at_least) const {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (true) {
    std::vector<std::string> lines;
    std::istringstream in(ReadText(dir_ + "/access.log"));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    if (lines.size() >= at_least || std::chrono::steady_clock::now() >= deadline) return lines;
    std::this_thread::sleep_for(5ms);
  }
}

// Returns once the line count has stayed the same for 200 ms, or after 5 s in total. Counts 3, 3,
// 3 over 200 ms return those 3 lines.
std::vector<std::string> NginxServer::SettledAccessLog() const {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::vector<std::string> lines = AccessLog();
  auto quiet_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    std::vector<std::string> now = AccessLog();
    if (now.size() != lines.size()) {
      lines = std::move(now);
      quiet_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - quiet_since >= 200ms) {
      break;
    }
  }
  return lines;
}

std::string NginxServer::Logs() const {
  return "--- nginx error.log\n" + ReadText(dir_ + "/error.log") + "--- nginx access.log\n" +
         ReadText(dir_ + "/access.log") + "--- nginx output\n" + ReadText(dir_ + "/nginx.out");
}

// ---------------------------------------------------------------------------
// VsftpdServer

namespace {

constexpr char kPamService[] = "tessaril-test-ftp";
constexpr char kPamServicePath[] = "/etc/pam.d/tessaril-test-ftp";
// The file is tessaril-ftp-users.db in the working folder of vsftpd.
constexpr char kUserDb[] = "tessaril-ftp-users";  // pam_userdb adds ".db"

// The PAM service of the login fixture. The user database is named
// relative to the working folder of vsftpd, which is each server's own
// temporary folder; so one constant service file serves every server.
void EnsurePamService() {
  // Rebuilt on every call and compared with the file on disk, so the file is written only when
  // missing or different.
  std::string text = std::string("# Logins of the test FTP servers of the Tessaril tests (tests/support/servers.cc):\n") +
                     "# virtual users from " + kUserDb + ".db in the working folder of the vsftpd asking.\n" +
                     "auth required pam_userdb.so db=" + kUserDb + "\n" + "account required pam_userdb.so db=" +
                     kUserDb + "\n";
  if (ReadText(kPamServicePath) == text) return;
  // Another test may write it at the same moment: write aside, then rename.
  std::string temp = std::string(kPamServicePath) + ".tmp" + std::to_string(::getpid());
  WriteText(temp, text);
  if (::rename(temp.c_str(), kPamServicePath) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    throw std::runtime_error(std::string("cannot write ") + kPamServicePath + ": " + strerror(e));
  }
}

// db_load -T reads alternate key and value lines, so a line break inside either would shift the
// pairs. The plain-text source is made 0600 and removed once db_load ends, whatever its outcome.
void BuildUserDb(const std::string& dir, const std::string& user, const std::string& password) {
  if (user.find('\n') != std::string::npos || password.find('\n') != std::string::npos) {
    throw std::invalid_argument("FTP test user and password cannot hold a line break");
  }
  std::string source = dir + "/users.txt";
  WriteText(source, user + "\n" + password + "\n");
  ::chmod(source.c_str(), 0600);
  std::string db = dir + "/" + kUserDb + ".db";
  std::string output = dir + "/db_load.out";
  ChildProcess db_load;
  db_load.Start({"db_load", "-T", "-t", "hash", "-f", source, db}, dir, output);
  int status = db_load.WaitExit(kStartTimeout);
  ::unlink(source.c_str());
  // A zero status alone is not enough; the database file must also exist.
  if (status != 0 || !fs::exists(db)) throw std::runtime_error("db_load failed:\n" + ReadText(output));
}

}  // namespace

// Logins need root to write the PAM service file and for the chroot.
bool VsftpdServer::LoginSupported() { return ::geteuid() == 0; }

// Everything after the temporary folder is created runs in the try, so any failure stops the
// process and removes that folder.
VsftpdServer::VsftpdServer(std::string root, Options options) {
  bool as_root = ::geteuid() == 0;
  if (!options.user.empty() && !as_root) {
    throw std::runtime_error("the FTP login fixture needs root (PAM service file, chroot)");
  }
  dir_ = MakeTempDir("tessaril-vsftpd");
  try {
    root = fs::absolute(root).string();
    // Login users share the anonymous root unless given their own.
    std::string user_root = options.user_root.empty() ? root : fs::absolute(options.user_root).string();
    std::string empty = dir_ + "/empty";
    fs::create_directory(empty);
    // Anonymous sessions get only what everyone may read (as root they run
    // as the system user "ftp" in a chroot; vsftpd also refuses a chroot
    // folder they could write to, which these are not).
    MakeWorldReadable(root);
    MakeWorldReadable(user_root);
    // As root, sessions are chrooted, so client paths start at "/". Without root, ClientPath
    // prefixes the absolute root folder.
    if (as_root) {
      ::chmod(dir_.c_str(), 0755);
      ::chmod(empty.c_str(), 0755);
      client_root_ = "/";
    } else {
      client_root_ = root;
    }
    if (!options.user.empty()) {
      EnsurePamService();
      BuildUserDb(dir_, options.user, options.password);
    }
    std::string last_output;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
      // A new port on every attempt, as for nginx.
      port_ = FreeLoopbackPort();
      std::ostringstream conf;
      conf << "listen=YES\n"
           << "listen_ipv6=NO\n"
           << "listen_address=127.0.0.1\n"
           << "listen_port=" << port_ << "\n"
           << "background=NO\n"
           // Passive ports: vsftpd picks any free unprivileged port (and
           // retries on a taken one), so parallel servers do not collide.
           << "pasv_enable=YES\n"
           << "port_enable=NO\n"
           << "connect_from_port_20=NO\n"
           << "write_enable=NO\n"
           << "anonymous_enable=YES\n"
           << "no_anon_password=YES\n"
           << "anon_root=" << root << "\n"
           << "delay_failed_login=0\n"
           << "delay_successful_login=0\n"
           << "max_login_fails=1\n"
           << "vsftpd_log_file=" << dir_ << "/vsftpd.log\n"
           << "xferlog_enable=YES\n"
           << "log_ftp_protocol=YES\n"
           << "dual_log_enable=NO\n"
           << "syslog_enable=NO\n"
           // The seccomp sandbox and the namespaces vsftpd would create
           // for each session fail in containers.
           << "seccomp_sandbox=NO\n"
           << "isolate=NO\n"
           << "isolate_network=NO\n"
           << "secure_chroot_dir=" << empty << "\n";
      // As root, anonymous sessions run as the system user ftp; otherwise everything runs as the
      // launching user.
      if (as_root) {
        conf << "ftp_username=ftp\n";
      } else {
        conf << "run_as_launching_user=YES\n";
      }
      if (!options.user.empty()) {
        // Logins are guests mapped to ftp, chrooted in user_root and checked by the PAM service
        // written above.
        conf << "local_enable=YES\n"
             << "guest_enable=YES\n"
             << "guest_username=ftp\n"
             << "local_root=" << user_root << "\n"
             << "chroot_local_user=YES\n"
             << "pam_service_name=" << kPamService << "\n";
      } else {
        conf << "local_enable=NO\n";
      }
      std::string conf_path = dir_ + "/vsftpd.conf";
      WriteText(conf_path, conf.str());
      ::chmod(conf_path.c_str(), 0600);
      // As root the working folder is dir_, where pam_userdb finds the user database by its
      // relative name.
      process_.Start({"vsftpd", conf_path}, as_root ? dir_ : root, dir_ + "/vsftpd.out");
      if (process_.WaitAccepting(port_, kStartTimeout)) return;
      process_.Stop();
      last_output = Logs();
    }
    // Reached only after every attempt failed; the catch below cleans up.
    throw std::runtime_error("vsftpd did not start:\n" + last_output);
  } catch (...) {
    process_.Stop();
    RemoveTree(dir_);
    throw;
  }
}

VsftpdServer::~VsftpdServer() {
  process_.Stop();
  RemoveTree(dir_);
}

// Leading slashes are stripped and exactly one separator kept: root "/" with "/a/b" gives "/a/b",
// and root "/srv" with "a" gives "/srv/a".
std::string VsftpdServer::ClientPath(std::string_view path) const {
  std::string out = client_root_;
  if (out.back() != '/') out.push_back('/');
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return out + std::string(path);
}

std::string VsftpdServer::Logs() const {
  return "--- vsftpd log\n" + ReadText(dir_ + "/vsftpd.log") + "--- vsftpd output\n" +
         ReadText(dir_ + "/vsftpd.out");
}

// ---------------------------------------------------------------------------
// RawHttpServer

RawHttpServer::RawHttpServer(std::vector<Reply> replies) : replies_(std::move(replies)) {
  // With no replies, one default Reply serves every connection; the index clamp below needs at
  // least one.
  if (replies_.empty()) replies_.push_back({});
  listen_fd_ = BindLoopback("raw server", 16, &port_);
  // The wake pipe lets the destructor interrupt every poll in Serve.
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(listen_fd_);
    throw std::runtime_error("raw server: " + std::string(strerror(e)));
  }
  // Started last, once the socket and the pipe exist.
  thread_ = std::thread([this] { Serve(); });
}

// The byte is never read, so the pipe stays readable and every later poll in Serve sees it. The
// join happens before the descriptors are closed.
RawHttpServer::~RawHttpServer() {
  char c = 'x';
  (void)!::write(wake_[1], &c, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string RawHttpServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
}

std::vector<std::string> RawHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Serves one connection at a time. Connection k gets replies_[min(k, size - 1)], so with 2 replies
// the third and later connections all get the second.
void RawHttpServer::Serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counts every accepted connection, starting from 0.
    int index = connections_.fetch_add(1);
    const Reply& reply = replies_[std::min<size_t>(static_cast<size_t>(index), replies_.size() - 1)];

    // The request head.
    std::string head;
    // Reads until the blank line, 2 s, peer close or stop. The 50 ms polls let the deadline be
    // checked, and the head is recorded even when incomplete.
    auto deadline = std::chrono::steady_clock::now() + 2s;
    bool stop = false;
    while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd r[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(r, 2, 50) <= 0) continue;
      if (r[1].revents != 0) {
        stop = true;
        break;
      }
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(head);
    }
    // After a stop the reply is not sent, but the connection still closes.
    if (!stop) {
      size_t sent = 0;
      while (sent < reply.bytes.size()) {
        ssize_t n = ::send(fd, reply.bytes.data() + sent, reply.bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      // Hold the connection open; end early when the client closes or the
      // server stops.
      auto hold_end = std::chrono::steady_clock::now() + reply.hold;
      while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(hold_end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd h[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // A timeout or poll error just loops back to recheck the time left.
        if (::poll(h, 2, static_cast<int>(left.count())) <= 0) continue;
        if (h[1].revents != 0) {
          stop = true;
          break;
        }
        char buf[4096];
        if (::recv(fd, buf, sizeof(buf), 0) <= 0) break;
      }
    }
    ::close(fd);
    // Stop ends the thread only after the current connection is closed.
    if (stop) return;
  }
}

// ---------------------------------------------------------------------------
// FlakyProxy

namespace {

// What a wait on a socket ended with.
enum class Ready { kData, kTimeout, kStop };

// EINTR is retried, and a poll error counts as a stop. A timeout of -1 waits without limit.
Ready WaitReadable(int fd, int wake, int timeout_ms) {
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return Ready::kStop;
    return n == 0 ? Ready::kTimeout : Ready::kData;
  }
}

// MSG_NOSIGNAL makes a closed peer fail the send instead of raising SIGPIPE; false on any failure.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads from `fd` into `buffer` until it holds `marker` (true), or the peer
// closed, the proxy stops or 30 s pass without data (false).
bool ReadUntil(int fd, int wake, std::string& buffer, std::string_view marker) {
  while (buffer.find(marker) == std::string::npos) {
    if (WaitReadable(fd, wake, 30000) != Ready::kData) return false;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Reads from `fd` into `buffer` until it holds `n` bytes.
bool ReadAtLeast(int fd, int wake, std::string& buffer, size_t n) {
  while (buffer.size() < n) {
    if (WaitReadable(fd, wake, 30000) != Ready::kData) return false;
    char buf[16384];
    ssize_t got = ::recv(fd, buf, sizeof(buf), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer.append(buf, static_cast<size_t>(got));
  }
  return true;
}

// Fields keep their order and duplicates. Find returns the first name matching case-insensitively,
// or null.
struct Head {
  std::string first_line;
  std::vector<std::pair<std::string, std::string>> fields;

  const std::string* Find(std::string_view name) const {
    for (const auto& [key, value] : fields) {
      if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return &value;
      }
    }
    return nullptr;
  }
};

// Only `name` is lowercased, so the literals must stay lowercase. These fields are dropped when
// forwarding, because the proxy writes its own Connection field.
bool IsHopByHop(std::string_view name) {
  for (std::string_view hop : {"connection", "proxy-connection", "keep-alive"}) {
    if (name.size() == hop.size() && std::equal(name.begin(), name.end(), hop.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return true;
    }
  }
  return false;
}

// Parses the head text (without the blank line).
Head ParseHead(std::string_view text) {
  Head head;
  size_t pos = 0;
  bool first = true;
  while (pos <= text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 2;
    if (first) {
      head.first_line = std::string(line);
      first = false;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    head.fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return head;
}

// Tries each address getaddrinfo returns until one connects; -1 when the lookup fails or none
// connects. AI_NUMERICSERV fits the decimal port string.
int ConnectTo(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

}  // namespace

FlakyProxy::FlakyProxy(std::string upstream_host, uint16_t upstream_port, std::vector<Fault> faults)
    : upstream_host_(std::move(upstream_host)), upstream_port_(upstream_port), faults_(std::move(faults)) {
  // Backlog 64, so many client connections can wait while the accept thread spawns workers.
  listen_fd_ = BindLoopback("flaky proxy", 64, &port_);
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(listen_fd_);
    throw std::runtime_error("flaky proxy: " + std::string(strerror(e)));
  }
  thread_ = std::thread([this] { Accept(); });
}

FlakyProxy::~FlakyProxy() {
  // The wake pipe stays readable: every wait of every thread ends.
  char c = 'x';
  (void)!::write(wake_[1], &c, 1);
  // The accept thread is joined first, so no worker is added to workers_ while they are joined.
  thread_.join();
  for (std::thread& worker : workers_) worker.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// Under the mutex because workers scan faults_ while serving.
void FlakyProxy::AddFault(Fault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(fault);
}

std::string FlakyProxy::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
}

std::vector<FlakyProxy::Request> FlakyProxy::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Each accepted connection gets its own worker, which serves requests until ServeOne returns
// false. The worker is kept in workers_ under mutex_, the same lock that guards requests_ and
// faults_. Workers are joined only in the destructor.
void FlakyProxy::Accept() {
  while (true) {
    Ready ready = WaitReadable(listen_fd_, wake_[0], -1);
    if (ready == Ready::kStop) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.fetch_add(1);
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.emplace_back([this, fd] {
      std::string pending;
      while (ServeOne(fd, pending)) {
      }
      ::close(fd);
    });
  }
}

// One request of a client connection: true when the connection stays open
// for the next one.
bool FlakyProxy::ServeOne(int fd, std::string& pending) {
  // `pending` carries bytes read past one request into the next call, so pipelined requests are
  // not lost.
  if (!ReadUntil(fd, wake_[0], pending, "\r\n\r\n")) return false;
  size_t head_end = pending.find("\r\n\r\n");
  Head request = ParseHead(std::string_view(pending).substr(0, head_end));
  pending.erase(0, head_end + 4);
  std::string request_body;
  if (const std::string* length = request.Find("Content-Length")) {
    // strtoull gives 0 for a value that is not a number, so no body is read then.
    size_t n = std::strtoull(length->c_str(), nullptr, 10);
    if (!ReadAtLeast(fd, wake_[0], pending, n)) return false;
    request_body = pending.substr(0, n);
    pending.erase(0, n);
  }

  std::istringstream line(request.first_line);
  std::string method, target, version;
  line >> method >> target >> version;
  // A forward proxy's absolute target: keep the origin form.
  if (target.rfind("http://", 0) == 0) {
    size_t slash = target.find('/', 7);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  const std::string* range = request.Find("Range");
  std::optional<Fault> fault;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Requests are numbered from 1 in arrival order across all connections. The first fault in
    // faults_ with that number applies.
    requests_.push_back({method, target, range != nullptr ? *range : std::string()});
    int number = static_cast<int>(requests_.size());
    for (const Fault& f : faults_) {
      if (f.request == number) {
        fault = f;
        break;
      }
    }
  }
  // The request is recorded but never sent upstream, and the client connection closes without an
  // answer.
  if (fault && fault->kind == FaultKind::kNoReply) return false;

  // The upstream exchange, on its own connection that the upstream closes.
  std::string answer;
  // Each request gets a fresh upstream connection with Connection: close, so the answer ends when
  // upstream closes or after 30 s without data.
  int up = ConnectTo(upstream_host_, upstream_port_);
  if (up < 0) {
    // The client receives 502 when upstream cannot be reached, and its connection closes.
    SendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return false;
  }
  std::string forward = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : request.fields) {
    if (!IsHopByHop(name)) forward += name + ": " + value + "\r\n";
  }
  // A request body is forwarded only when Content-Length announced it.
  forward += "Connection: close\r\n\r\n" + request_body;
  bool ok = SendAll(up, forward);
  while (ok) {
    Ready ready = WaitReadable(up, wake_[0], 30000);
    if (ready == Ready::kStop) {
      ::close(up);
      return false;
    }
    if (ready == Ready::kTimeout) break;
    char buf[65536];
    ssize_t n = ::recv(up, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(up);
  // Without a complete head the raw bytes are passed on and the client connection closed.
  size_t answer_head_end = answer.find("\r\n\r\n");
  if (answer_head_end == std::string::npos) {
    SendAll(fd, answer);
    return false;
  }
  Head response = ParseHead(std::string_view(answer).substr(0, answer_head_end));
  std::string body = answer.substr(answer_head_end + 4);

  // Keep the client's connection when the answer's end is known without a
  // close.
  std::istringstream status_line(response.first_line);
  std::string answer_version;
  int status = 0;
  status_line >> answer_version >> status;
  const std::string* connection_field = request.Find("Connection");
  // Only the exact values "close" and "Close" count.
  bool client_closes = connection_field != nullptr && (*connection_field == "close" || *connection_field == "Close");
  // The client can find the answer's end without a close in these cases: a length, a transfer
  // encoding, HEAD, 204 or 304. The body is passed on as received, chunk framing included.
  bool keep = !client_closes &&
              (response.Find("Content-Length") != nullptr || response.Find("Transfer-Encoding") != nullptr ||
               method == "HEAD" || status == 204 || status == 304);
  std::string head = response.first_line + "\r\n";
  for (const auto& [name, value] : response.fields) {
    if (!IsHopByHop(name)) head += name + ": " + value + "\r\n";
  }
  head += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";

  if (fault) {
    // Clamped to the body: with 100 bytes and offset 500, offset becomes 100.
    size_t offset = static_cast<size_t>(std::min<uint64_t>(fault->offset, body.size()));
    switch (fault->kind) {
      case FaultKind::kFlipByte:
        // Inverts every bit of the byte at offset (the last byte when offset is at the end); the
        // answer is then sent normally.
        if (!body.empty()) body[std::min(offset, body.size() - 1)] ^= static_cast<char>(0xFF);
        break;
      case FaultKind::kCutBody:
        // The head keeps the upstream Content-Length, so the client sees a body shorter than
        // announced before the close.
        SendAll(fd, head + body.substr(0, offset));
        return false;
      case FaultKind::kStall:
        // Sends part of the answer, then holds the connection while discarding what the client
        // sends.
        SendAll(fd, head + body.substr(0, offset));
        // Until the client gives up or the proxy stops.
        while (WaitReadable(fd, wake_[0], -1) == Ready::kData) {
          char buf[4096];
          if (::recv(fd, buf, sizeof(buf), 0) <= 0) break;
        }
        return false;
      case FaultKind::kNoReply:
        return false;
    }
  }
  // The connection stays open only when the whole answer went out and its end was known.
  return SendAll(fd, head + body) && keep;
}

}  // namespace tessaril::testing
