#include "support/servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tessaril::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kStartAttempts = 4;
constexpr auto kStartTimeout = 10s;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string MakeTempDir(const char* prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
  return pattern;
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  if (!path.empty()) fs::remove_all(path, ec);
}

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

uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    throw std::runtime_error("bind: " + std::string(strerror(e)));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// ---------------------------------------------------------------------------
// ChildProcess

ChildProcess::~ChildProcess() { Stop(); }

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
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Its own process group, so that Stop() reaches the server's children
  // (vsftpd forks one per session).
  posix_spawnattr_setpgroup(&attr, 0);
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
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + strerror(rc));
  pid_ = pid;
}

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

NginxServer::NginxServer(std::string root, Options options) {
  dir_ = MakeTempDir("tessaril-nginx");
  for (const char* sub : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) fs::create_directory(dir_ + "/" + sub);
  root = fs::absolute(root).string();
  std::string last_output;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    port_ = FreeLoopbackPort();
    std::ostringstream conf;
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
         << "    listen 127.0.0.1:" << port_ << ";\n"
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
    process_.Start({"nginx", "-p", dir_ + "/", "-e", dir_ + "/error.log", "-c", dir_ + "/nginx.conf"}, dir_, output);
    if (process_.WaitAccepting(port_, kStartTimeout)) return;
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
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
}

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

std::string NginxServer::Logs() const {
  return "--- nginx error.log\n" + ReadText(dir_ + "/error.log") + "--- nginx access.log\n" +
         ReadText(dir_ + "/access.log") + "--- nginx output\n" + ReadText(dir_ + "/nginx.out");
}

// ---------------------------------------------------------------------------
// VsftpdServer

namespace {

constexpr char kPamService[] = "tessaril-test-ftp";
constexpr char kPamServicePath[] = "/etc/pam.d/tessaril-test-ftp";
constexpr char kUserDb[] = "tessaril-ftp-users";  // pam_userdb adds ".db"

// The PAM service of the login fixture. The user database is named
// relative to the working folder of vsftpd, which is each server's own
// temporary folder; so one constant service file serves every server.
void EnsurePamService() {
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
  if (status != 0 || !fs::exists(db)) throw std::runtime_error("db_load failed:\n" + ReadText(output));
}

}  // namespace

bool VsftpdServer::LoginSupported() { return ::geteuid() == 0; }

VsftpdServer::VsftpdServer(std::string root, Options options) {
  bool as_root = ::geteuid() == 0;
  if (!options.user.empty() && !as_root) {
    throw std::runtime_error("the FTP login fixture needs root (PAM service file, chroot)");
  }
  dir_ = MakeTempDir("tessaril-vsftpd");
  try {
    root = fs::absolute(root).string();
    std::string user_root = options.user_root.empty() ? root : fs::absolute(options.user_root).string();
    std::string empty = dir_ + "/empty";
    fs::create_directory(empty);
    // Anonymous sessions get only what everyone may read (as root they run
    // as the system user "ftp" in a chroot; vsftpd also refuses a chroot
    // folder they could write to, which these are not).
    MakeWorldReadable(root);
    MakeWorldReadable(user_root);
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
      if (as_root) {
        conf << "ftp_username=ftp\n";
      } else {
        conf << "run_as_launching_user=YES\n";
      }
      if (!options.user.empty()) {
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
      process_.Start({"vsftpd", conf_path}, as_root ? dir_ : root, dir_ + "/vsftpd.out");
      if (process_.WaitAccepting(port_, kStartTimeout)) return;
      process_.Stop();
      last_output = Logs();
    }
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
  if (replies_.empty()) replies_.push_back({});
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket: " + std::string(strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(listen_fd_);
    throw std::runtime_error("raw server: " + std::string(strerror(e)));
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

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
    int index = connections_.fetch_add(1);
    const Reply& reply = replies_[std::min<size_t>(static_cast<size_t>(index), replies_.size() - 1)];

    // The request head.
    std::string head;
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
    if (stop) return;
  }
}

}  // namespace tessaril::testing
