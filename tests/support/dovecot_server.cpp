/*
 * Sets up a private Dovecot instance in a temporary directory and drives it through doveadm. The
 * constructor prepares the directories, a certificate, the password file and ownership, then tries
 * to start the server on new ports, and creates the requested mailboxes last because that needs a
 * running server. Mailbox operations go through doveadm_user and doveadm to run_process, which
 * turns a command into captured output. Bulk loading instead writes Maildir files directly and
 * must therefore give them to the mail user itself.
 */
#include "support/dovecot_server.h"

#include "support/child_process.h"
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "utils/env.h"

extern char** environ;

namespace brevant::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


// status is the raw value from waitpid, to be read with the W... macros, not an exit code.
struct ProcessResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `argv` to completion with `input` on standard input, capturing both
// output streams through files in `scratch`.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input, const fs::path& scratch) {
  static std::atomic<int> counter{0};
  // Process id and counter keep concurrent runs apart in one scratch directory, for example
  // proc-4242-0.in and proc-4242-1.in.
  std::string stem = (scratch / ("proc-" + std::to_string(::getpid()) + "-" + std::to_string(counter++))).string();
  std::string in_path = stem + ".in", out_path = stem + ".out", err_path = stem + ".err";
  {
    // The block closes the stream, so the input is flushed to disk before the child opens it.
    std::ofstream in(in_path, std::ios::binary);
    in << input;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With files in place of pipes, neither side can block on a full pipe while the other waits,
  // whatever the size of input and output.
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so rc goes to strerror, not errno.
  if (rc != 0) throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(rc));
  ProcessResult result;
  // A signal can interrupt the wait before the child ends; only that case is retried.
  while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  fs::remove(in_path);
  fs::remove(out_path);
  fs::remove(err_path);
  return result;
}

bool succeeded(const ProcessResult& r) { return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0; }


// True once a full TCP connection is made; it is closed at once without a byte being sent.
bool port_accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

void chown_tree(const fs::path& root, uid_t uid, gid_t gid) {
  ::chown(root.c_str(), uid, gid);
  // lchown changes a symbolic link itself, not the file it points to.
  for (const auto& entry : fs::recursive_directory_iterator(root)) ::lchown(entry.path().c_str(), uid, gid);
}

// uid and gid of the "dovecot" account (the mail processes' user).
std::pair<uid_t, gid_t> dovecot_ids() {
  std::ifstream in("/etc/passwd");
  std::string line;
  while (std::getline(in, line)) {
    // The colon is part of the match, so an account whose name merely begins with "dovecot" is
    // passed over.
    if (line.rfind("dovecot:", 0) != 0) continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, ':')) f.push_back(part);
    // Fields count from 0: "dovecot:x:110:115:..." gives uid 110 and gid 115.
    if (f.size() >= 4) return {static_cast<uid_t>(std::stoul(f[2])), static_cast<gid_t>(std::stoul(f[3]))};
  }
  throw std::runtime_error("the dovecot user does not exist (is dovecot-imapd installed?)");
}

}  // namespace

std::string DovecotServer::unavailable_reason() {
  if (::geteuid() != 0) return "Dovecot tests need root (CI runs as root)";
  for (const char* tool : {"/usr/sbin/dovecot", "/usr/bin/doveadm", "/usr/bin/openssl"})
    if (::access(tool, X_OK) != 0) return std::string(tool) + " is missing (scripts/setup installs it)";
  return "";
}

bool DovecotServer::running_in_ci() { return test::running_in_ci(); }

DovecotServer::DovecotServer(DovecotOptions options) : options_(std::move(options)) {
  if (std::string why = unavailable_reason(); !why.empty()) throw std::runtime_error(why);
  // A colon would shift the fields of the passwd file written below, so it is refused before
  // anything is set up.
  if (options_.password.find(':') != std::string::npos || options_.user.find(':') != std::string::npos)
    throw std::runtime_error("DovecotServer: no ':' in user or password");
  // The mail processes (user dovecot) must reach their folders inside.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::create_directories(dir_ / "mail");
  fs::create_directories(dir_ / "state");
  fs::create_directories(dir_ / "scratch");
  // Clients match the host name against subjectAltName, so it must equal what tls_host() returns.
  // The key has no passphrase (-nodes), as nobody is there to type one when the server starts.
  ProcessResult cert = run_process(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", (dir_ / "key.pem").string(), "-out", (dir_ / "cert.pem").string(), "-days", "2", "-subj",
       "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"},
      "", dir_ / "scratch");
  if (!succeeded(cert)) throw std::runtime_error("openssl req failed: " + cert.err);
  {
    std::ofstream passwd(dir_ / "passwd");
    // {PLAIN} marks the password as stored unhashed; the fields after it stay empty because the
    // static userdb in the configuration supplies uid, gid and home.
    passwd << options_.user << ":{PLAIN}" << options_.password << "::::::\n";
  }
  auto [uid, gid] = dovecot_ids();
  // The directory was made by root, while the mail processes run as dovecot and have to create
  // mailboxes in it.
  chown_tree(dir_ / "mail", uid, gid);

  bool started = false;
  // Each attempt picks its ports again, so one lost to another process does not fail the test.
  for (int attempt = 0; attempt < 3 && !started; ++attempt) started = start_once();
  if (!started) {
    std::string text = log();
    stop();
    throw std::runtime_error("dovecot did not start:\n" + text);
  }
  try {
    for (const auto& name : options_.mailboxes) create_mailbox(name);
  } catch (...) {
    // A throwing constructor gets no destructor call, so the running server has to be stopped here
    // before the error goes on.
    stop();
    throw;
  }
}

DovecotServer::~DovecotServer() { stop(); }

// Called for each start attempt, since the ports are part of the file. The stream closes on
// return, so the configuration is complete before the server is forked.
void DovecotServer::write_config() {
  const std::string d = dir_.path().string();
  std::ofstream conf(config_file());
  // Base directory, state, log and mail all lie under the temporary directory, which keeps
  // instances apart from each other and from an installed Dovecot. In ssl_cert and ssl_key the "<"
  // tells Dovecot to read the value from that file.
  conf << "base_dir = " << d << "/base\n"
       << "state_dir = " << d << "/state\n"
       << "log_path = " << d << "/dovecot.log\n"
       << "protocols = imap\n"
       << "listen = 127.0.0.1\n"
       << "default_login_user = dovenull\n"
       << "default_internal_user = dovecot\n"
       << "first_valid_uid = 1\n"
       << "ssl = yes\n"
       << "ssl_cert = <" << d << "/cert.pem\n"
       << "ssl_key = <" << d << "/key.pem\n"
       << "disable_plaintext_auth = no\n"
       << "auth_mechanisms = plain login\n"
       << "passdb {\n  driver = passwd-file\n  args = " << d << "/passwd\n}\n"
       << "userdb {\n  driver = static\n  args = uid=dovecot gid=dovecot home=" << d << "/mail/%u\n}\n"
       << "mail_location = maildir:" << d << "/mail/%u\n"
       << "namespace inbox {\n  inbox = yes\n  separator = /\n";
  // The doubled backslash writes one, so "Sent" gets special_use = \Sent. With auto = subscribe
  // these mailboxes exist without a create_mailbox call.
  for (const char* special : {"Sent", "Drafts", "Trash", "Junk", "Archive"})
    conf << "  mailbox " << special << " {\n    special_use = \\" << special << "\n    auto = subscribe\n  }\n";
  conf << "}\n"
       << "service imap-login {\n  chroot =\n"
       << "  inet_listener imap {\n    address = 127.0.0.1\n    port = " << imap_port_ << "\n  }\n"
       << "  inet_listener imaps {\n    address = 127.0.0.1\n    port = " << imaps_port_ << "\n  }\n}\n"
       << "service anvil {\n  chroot =\n}\n"
       << options_.extra_config << "\n";
}

bool DovecotServer::start_once() {
  imap_port_ = free_loopback_port();
  do {
    // free_loopback_port does not reserve what it returns, so two calls may give the same port.
    imaps_port_ = free_loopback_port();
  } while (imaps_port_ == imap_port_);
  write_config();
  // Built before fork(), as are the argv pointers, so the child only makes system calls before it
  // execs.
  std::string conf = config_file().string();
  const char* argv[] = {"/usr/sbin/dovecot", "-F", "-c", conf.c_str(), nullptr};
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Dies with the test process, so a crashed test leaves no server behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Covers a parent that died before prctl was in force, when no signal would follow.
    if (::getppid() != parent) ::_exit(127);
    // Nothing is lost by discarding the output streams: Dovecot writes to the log_path file that
    // log() reads.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  pid_ = pid;
  auto started = wait_until_ready(
      pid_,
      [&] {
        // Open ports alone are not enough: doveadm looks users up through the auth-userdb socket,
        // and the constructor may call it right after this.
        return port_accepts(imap_port_) && port_accepts(imaps_port_) &&
               fs::exists(dir_ / "base" / "auth-userdb");
      },
      15s);
  // An exit means a port was taken meanwhile: the caller tries other ports.
  if (started == ChildStart::ready) return true;
  // Ends a server that timed out; for one that exited, pid_ is already -1 and this does nothing.
  stop();
  return false;
}

void DovecotServer::stop() { stop_child(pid_, 10s); }

std::string DovecotServer::log() const { return read_file(dir_ / "dovecot.log"); }

std::string DovecotServer::doveadm(const std::vector<std::string>& args, const std::string& input) const {
  std::vector<std::string> argv = {"/usr/bin/doveadm", "-c", config_file().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = run_process(argv, input, dir_ / "scratch");
  if (!succeeded(r)) {
    std::string joined;
    for (const auto& a : args) joined += " " + a;
    // The message carries the arguments and doveadm's own error text, so a failing test shows
    // which command went wrong.
    throw std::runtime_error("doveadm" + joined + " failed: " + r.err);
  }
  return r.out;
}

std::string DovecotServer::doveadm_user(const std::vector<std::string>& command, const std::vector<std::string>& args,
                                        const std::string& input) const {
  // The user option has to follow the subcommand words: {"mailbox", "create"} with {"Work"}
  // becomes "mailbox create -u <user> Work".
  std::vector<std::string> all = command;
  all.push_back("-u");
  all.push_back(options_.user);
  all.insert(all.end(), args.begin(), args.end());
  return doveadm(all, input);
}

void DovecotServer::create_mailbox(const std::string& name) const {
  doveadm_user({"mailbox", "create"}, {name});
}

void DovecotServer::append(const std::string& mailbox, const std::string& raw) const {
  // doveadm save reads the message from standard input when no file is named.
  doveadm_user({"save"}, {"-m", mailbox}, raw);
}

std::int64_t DovecotServer::uid_validity(const std::string& mailbox) const {
  std::string out = doveadm_user({"mailbox", "status"}, {"uidvalidity", mailbox});
  auto eq = out.find("uidvalidity=");
  if (eq == std::string::npos) throw std::runtime_error("unexpected doveadm output: " + out);
  // 12 is the length of "uidvalidity=". stoll stops at the first character that is not a digit, so
  // the trailing newline does no harm.
  return std::stoll(out.substr(eq + 12));
}

void DovecotServer::set_uid_validity(const std::string& mailbox, std::int64_t value) const {
  doveadm_user({"mailbox", "update"}, {"--uid-validity", std::to_string(value), mailbox});
}

// Asks Dovecot for the folder, because the directory name on disk can differ from the mailbox name
// (separators and non-ASCII letters are encoded).
fs::path DovecotServer::maildir_of(const std::string& mailbox) const {
  std::string out = doveadm_user({"mailbox", "path"}, {mailbox});
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty()) throw std::runtime_error("doveadm gave no path for " + mailbox);
  return out;
}

void DovecotServer::write_maildir_messages(const std::string& mailbox, const std::vector<std::string>& raws) const {
  fs::path dir = maildir_of(mailbox);
  fs::create_directories(dir / "tmp");
  fs::create_directories(dir / "new");
  fs::create_directories(dir / "cur");
  auto [uid, gid] = dovecot_ids();
  auto stamp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (std::size_t i = 0; i < raws.size(); ++i) {
    // The index i keeps the names within one call apart, as they share the same second and process
    // id.
    std::string name = std::to_string(stamp) + ".M" + std::to_string(i) + "P" + std::to_string(::getpid()) + ".brevant";
    fs::path tmp = dir / "tmp" / name;
    {
      std::ofstream out(tmp, std::ios::binary);
      out << raws[i];
    }
    ::chown(tmp.c_str(), uid, gid);
    // Maildir delivery: the file is written and given its owner in tmp, then renamed into new. The
    // rename is atomic within a file system, so Dovecot never sees a half-written message.
    fs::rename(tmp, dir / "new" / name);
  }
  // Directories created above belong to root; the mail processes must own them to move messages
  // from new to cur and to write their index files.
  chown_tree(dir, uid, gid);
}

}  // namespace brevant::test
