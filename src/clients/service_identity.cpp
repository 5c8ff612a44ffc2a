/*
 * Builds the message shown when something other than brevant answers at an address and, for a
 * loopback host, names the process holding the port. The URL is split into host and port, the
 * kernel's socket tables turn the port into socket inodes, and the links under each process's fd
 * directory turn an inode into a PID. No state is kept between calls, so the answer describes the
 * moment of the scan.
 */
#include "clients/service_identity.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include "utils/unicode.h"

namespace brevant::clients {

namespace {

// The sockets listening on TCP `port` (IPv4 and IPv6), by inode, from the
// kernel's tables.
std::set<std::string> listening_inodes(int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // Ten whitespace-separated columns lead up to the inode; a shorter line fails the extraction
      // and is skipped.
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      // The port is hexadecimal after the last colon: 223D is 8765. The -1 matches no real port if
      // nothing parses.
      int local_port = -1;
      std::from_chars(local.data() + colon + 1, local.data() + local.size(), local_port, 16);
      if (local_port == port && inode != "0") inodes.insert(inode);
    }
  }
  return inodes;
}

// Files under /proc report no useful size, so up to `limit` bytes are read and the text is cut to
// what arrived; an unreadable file gives an empty string.
std::string read_proc(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

std::string describe_port_holder(int port) {
  namespace fs = std::filesystem;
  const std::set<std::string> inodes = listening_inodes(port);
  std::error_code ec;
  if (!inodes.empty()) {
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string pid = it->path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      // A separate error code: an fd directory this user may not read ends the inner loop without
      // ending the scan of the other processes.
      std::error_code fd_ec;
      for (fs::directory_iterator fd(it->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end; fd.increment(fd_ec)) {
        std::error_code link_ec;
        const std::string target = fs::read_symlink(fd->path(), link_ec).string();
        if (link_ec || target.rfind("socket:[", 0) != 0) continue;
        // For "socket:[12345]", 14 characters long, this takes 5 characters from position 8:
        // "12345".
        if (!inodes.count(target.substr(8, target.size() - 9))) continue;
        std::string name = read_proc(it->path() / "comm", 64);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
        std::string command = read_proc(it->path() / "cmdline", 300);
        while (!command.empty() && command.back() == '\0') command.pop_back();
        // Arguments in cmdline are separated by NUL, so this also puts the spaces between them.
        for (char& c : command)
          if (static_cast<unsigned char>(c) < 0x20) c = ' ';
        return unicode::sanitize_utf8("PID " + pid + " " + name + (command.empty() ? "" : "（" + command + "）"));
      }
    }
  }
  return "无法确定是哪个程序：它可能属于其他用户";
}

std::pair<std::string, int> host_and_port(const std::string& base) {
  std::string_view rest = base;
  const bool https = rest.rfind("https://", 0) == 0;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = rest, port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    // For "[::1]:8765" the bracket closes at 4, giving host "::1" and port text from position 6.
    host = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    if (close != std::string_view::npos && close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  int number = https ? 443 : 80;
  // Text that does not start with a number leaves the scheme's default in place.
  if (!port.empty()) std::from_chars(port.data(), port.data() + port.size(), number);
  return {std::string(host), number};
}

std::string foreign_service_text(const std::string& base_url, const std::string& reason) {
  std::string text = base_url + " 上不是 brevant 服务（" + reason + "）";
  const auto [host, port] = host_and_port(base_url);
  // The /proc tables describe this machine, so the holder is looked up just for these loopback
  // spellings.
  if (host == "127.0.0.1" || host == "localhost" || host == "::1") {
    text += "：端口 " + std::to_string(port) + " 被其他程序占用（" + describe_port_holder(port) +
            "）。请停止该程序，或让 brevant 改用其他端口（BREVANT_API_PORT）";
  }
  return text;
}

}  // namespace brevant::clients
