/*
 * Runs one blocking MX query per call on a c-ares channel of its own and turns the outcome into a
 * result status or an exception. lookup_mx sets the channel up, starts the query and polls its
 * sockets until on_answer has filled the QueryState on its stack. The callback runs inside c-ares
 * calls on the same thread, so that state needs no lock. Only the library initialisation is shared
 * between calls.
 */
#include "remote/mx_lookup.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <poll.h>

#include <memory>
#include <mutex>

#include "utils/env.h"
#include "utils/unicode.h"

namespace brevant::remote {
namespace {

// The status is static too: after a failed initialisation each later lookup throws the same error
// without trying again.
void init_library_once() {
  static std::once_flag once;
  static int status = ARES_SUCCESS;
  std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (status != ARES_SUCCESS) throw DnsError(std::string("DNS 解析器初始化失败: ") + ares_strerror(status));
}

// Frees the channel however lookup_mx ends, including the throw for a bad server list.
struct ChannelDeleter {
  void operator()(ares_channel channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDeleter>;

struct QueryState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> hosts;
  bool no_mx_in_answer = false;
};

void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* state = static_cast<QueryState*>(arg);
  state->done = true;
  state->status = status;
  if (status != ARES_SUCCESS) return;
  ares_mx_reply* replies = nullptr;
  const int parsed = ares_parse_mx_reply(abuf, alen, &replies);
  // The answer holds records but no MX, for instance only a CNAME. status stays ARES_SUCCESS, so
  // lookup_mx tells this case by the flag.
  if (parsed == ARES_ENODATA) {
    state->no_mx_in_answer = true;
    return;
  }
  if (parsed != ARES_SUCCESS) {
    state->status = parsed;
    return;
  }
  for (ares_mx_reply* r = replies; r != nullptr; r = r->next) {
    std::string host = unicode::ascii_lower(r->host ? r->host : "");
    while (!host.empty() && host.back() == '.') host.pop_back();
    // A null MX (host ".") is stripped to an empty name and dropped, so a lookup can be answered
    // with no hosts. "MX1.Example.COM." is stored as "mx1.example.com".
    if (!host.empty()) state->hosts.push_back(std::move(host));
  }
  ares_free_data(replies);
}

// Drives the channel until the one query has ended.
void run_until_done(ares_channel channel, const QueryState& state) {
  while (!state.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events == 0) continue;
      fds[n++] = pollfd{socks[i], events, 0};
    }
    timeval tv{};
    timeval* left = ares_timeout(channel, nullptr, &tv);
    // The extra millisecond makes up for the truncated microseconds: 400 µs left gives 0 + 0 + 1 =
    // 1 ms, where 0 would make poll return at once and the loop spin.
    const int wait_ms = left ? static_cast<int>(left->tv_sec * 1000 + left->tv_usec / 1000) + 1 : 1000;
    const int ready = ::poll(fds, n, wait_ms);
    if (ready <= 0) {
      // Time-out (or an interrupted wait): let c-ares retry or give up.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      const ares_socket_t rd = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      // An error counts for both directions, so c-ares hears of it whether it was waiting to read
      // or to write.
      const ares_socket_t wr = (fds[i].revents & (POLLOUT | POLLERR)) ? fds[i].fd : ARES_SOCKET_BAD;
      if (rd != ARES_SOCKET_BAD || wr != ARES_SOCKET_BAD) ares_process_fd(channel, rd, wr);
    }
  }
}

}  // namespace

MxLookupResult lookup_mx(const std::string& domain, const DnsOptions& options) {
  init_library_once();
  // Outlives the channel: destroying a channel may still call back.
  QueryState state;
  ares_options opts{};
  opts.timeout = static_cast<int>(options.timeout.count());
  opts.tries = options.tries > 0 ? options.tries : 1;
  // No search domains: the domain is looked up as given.
  opts.ndots = 0;
  ares_channel raw = nullptr;
  // c-ares reads just the option fields whose bits are in this mask.
  int status = ares_init_options(&raw, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS);
  if (status != ARES_SUCCESS) throw DnsError(std::string("DNS 解析器初始化失败: ") + ares_strerror(status));
  Channel channel(raw);
  const std::string servers = options.servers.empty() ? env::get("BREVANT_DNS_SERVERS").value_or("") : options.servers;
  if (!servers.empty()) {
    status = ares_set_servers_ports_csv(channel.get(), servers.c_str());
    if (status != ARES_SUCCESS) {
      throw DnsError("DNS 服务器地址无效: " + servers + " (" + ares_strerror(status) + ")");
    }
  }
  // on_answer can run before ares_query returns, as for a malformed name; done is then already set
  // and the loop ends at once.
  ares_query(channel.get(), domain.c_str(), ns_c_in, ns_t_mx, on_answer, &state);
  run_until_done(channel.get(), state);

  MxLookupResult out;
  switch (state.status) {
    case ARES_SUCCESS:
      out.status = state.no_mx_in_answer ? MxLookupStatus::no_answer : MxLookupStatus::answered;
      out.hosts = std::move(state.hosts);
      return out;
    case ARES_ENOTFOUND:
    case ARES_EBADNAME:  // a name that cannot exist in DNS does not exist
      out.status = MxLookupStatus::no_domain;
      return out;
    case ARES_ENODATA:
      out.status = MxLookupStatus::no_answer;
      return out;
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_ECONNREFUSED:
      out.status = MxLookupStatus::no_server;
      return out;
    case ARES_ETIMEOUT:
      throw TimeoutError("DNS 查询超时: " + domain);
    default:
      throw DnsError("DNS 查询失败: " + domain + " (" + ares_strerror(state.status) + ")");
  }
}

}  // namespace brevant::remote
