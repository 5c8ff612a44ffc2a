#include "remote/imap_archive_client.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <map>
#include <thread>

#include "archive/text_decoding.h"
#include "remote/imap_protocol.h"
#include "remote/mailbox_names.h"
#include "utils/log.h"
#include "utils/tasks.h"
#include "utils/unicode.h"

namespace brevant::remote {
namespace {

using imap::Command;
using imap::CommandResult;
using imap::Response;
using imap::Session;
using imap::Value;

// More UIDs than any mailbox holds; the answer is refused beyond.
constexpr std::size_t kMaxListedUids = imap::ReadLimits::kUntagged / sizeof(std::int64_t);

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("remote.imap");
  return l;
}

void default_sleep(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
}

// What a failure of the adapter's own machinery (an allocation the server's
// answer provoked, a length error) means to the caller: the connection is in
// an unknown state, exactly like a transport failure.
ConnectionError as_transport_failure(const char* name, const std::exception& e) {
  return ConnectionError(std::string("IMAP ") + name + " 内部失败: " + e.what());
}

std::string lower_trimmed(std::string_view text) { return unicode::to_lower(unicode::trim(text)); }

// Untagged data responses whose keyword (after an optional number) is `kw`.
template <class R>
auto data_of(R& r, std::string_view kw) {
  std::vector<decltype(&r.untagged.front())> out;
  for (auto& u : r.untagged)
    if (!u.is_status() && u.keyword() == kw) out.push_back(&u);
  return out;
}

// "* 12 EXISTS": the count, the largest when several came.
std::optional<std::int64_t> exists_of(const CommandResult& r) {
  std::optional<std::int64_t> out;
  for (const Response* e : data_of(r, "EXISTS"))
    if (auto n = e->data.empty() ? std::nullopt : imap::parse_number(e->data.front().text))
      out = std::max(out.value_or(0), *n);
  return out;
}

// "[UIDNEXT 20]" (`name` with its space) in an answer's untagged OK responses.
std::optional<std::int64_t> code_number(const CommandResult& r, std::string_view name) {
  for (const auto& u : r.untagged)
    if (u.is_status() && u.code.size() > name.size() && unicode::ascii_iequals(u.code.substr(0, name.size()), name))
      if (auto n = imap::parse_number(std::string_view(u.code).substr(name.size())); n && *n > 0) return n;
  return std::nullopt;
}

// "[MAILBOXID (F2212ea87)]" in a SELECT answer (RFC 8474).
std::optional<std::string> code_mailbox_id(const CommandResult& r) {
  constexpr std::string_view name = "MAILBOXID ";
  for (const auto& u : r.untagged) {
    if (!u.is_status() || u.code.size() <= name.size() || !unicode::ascii_iequals(u.code.substr(0, name.size()), name))
      continue;
    std::string_view id = unicode::ascii_trim(std::string_view(u.code).substr(name.size()));
    if (id.size() > 2 && id.front() == '(' && id.back() == ')') id = unicode::ascii_trim(id.substr(1, id.size() - 2));
    if (!id.empty()) return std::string(id);
  }
  return std::nullopt;
}

// Whether a STATUS response is about the mailbox sent as `wire`: a server may
// add unsolicited STATUS answers of other mailboxes. INBOX in any case is
// INBOX; another spelling of the same name in modified UTF-7 counts too.
bool status_names(const Response& status, std::string_view wire) {
  if (status.data.size() < 2) return false;
  const std::optional<std::string> named = status.data[1].as_string();
  if (!named) return false;
  if (*named == wire) return true;
  if (unicode::ascii_iequals(*named, "INBOX") && unicode::ascii_iequals(wire, "INBOX")) return true;
  try {
    return decode_mailbox_name(*named) == decode_mailbox_name(wire);
  } catch (const ValueError&) {
    return false;
  }
}

// The item list of the STATUS answer about `wire`, if it came.
const Value* status_items(const CommandResult& r, std::string_view wire) {
  for (const Response* st : data_of(r, "STATUS")) {
    // Another mailbox's counts would make its epoch this one's.
    if (!status_names(*st, wire)) continue;
    for (const Value& v : st->data)
      if (v.is_list()) return &v;
    return nullptr;
  }
  return nullptr;
}

// A number item of a STATUS answer ("UIDNEXT 20").
std::optional<std::int64_t> status_number(const Value* items, std::string_view name) {
  if (!items) return std::nullopt;
  for (std::size_t i = 0; i + 1 < items->items.size(); i += 2)
    if (items->items[i].is_atom(name) && items->items[i + 1].kind == Value::Kind::atom)
      return imap::parse_number(items->items[i + 1].text);
  return std::nullopt;
}

// "MAILBOXID (F2212ea87)" in a STATUS answer.
std::optional<std::string> status_mailbox_id(const Value* items) {
  if (!items) return std::nullopt;
  for (std::size_t i = 0; i + 1 < items->items.size(); i += 2) {
    const Value& v = items->items[i + 1];
    if (!items->items[i].is_atom("MAILBOXID") || !v.is_list() || v.items.empty()) continue;
    if (auto id = v.items.front().as_string(); id && !id->empty()) return id;
  }
  return std::nullopt;
}

// How a listed name was written, the most regular first: modified UTF-7 as
// our encoding writes it; modified UTF-7 written otherwise; raw UTF-8; other
// bytes.
enum class NameForm { canonical, utf7, utf8, bytes };

std::vector<std::int64_t> search_numbers(const CommandResult& r) {
  std::vector<std::int64_t> out;
  for (const Response* s : data_of(r, "SEARCH")) out.insert(out.end(), s->numbers.begin(), s->numbers.end());
  return out;
}

// Whether a COPYUID response code (tagged or untagged) names `uid` as a source.
bool copyuid_confirms(const CommandResult& r, std::int64_t uid) {
  auto check = [&](const std::string& code) {
    if (code.size() < 8 || !unicode::ascii_iequals(code.substr(0, 8), "COPYUID ")) return false;
    std::vector<std::string> parts;
    std::size_t start = 8;
    while (start <= code.size()) {
      auto sp = code.find(' ', start);
      if (sp == std::string::npos) sp = code.size();
      if (sp > start) parts.push_back(code.substr(start, sp - start));
      start = sp + 1;
    }
    if (parts.size() != 3) return false;
    auto set = imap::parse_uid_set(parts[1]);
    return set && std::find(set->begin(), set->end(), uid) != set->end();
  };
  if (check(r.code)) return true;
  for (const auto& u : r.untagged)
    if (u.is_status() && u.status == "OK" && check(u.code)) return true;
  return false;
}

std::string join_uids(const std::vector<std::int64_t>& uids, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ',';
    out += std::to_string(uids[i]);
  }
  return out;
}

// One FETCH response of a chunk: the message, or the reason it is refused.
// Responses carrying no BODY[] at all (unsolicited flag updates) give neither.
struct Segment {
  std::optional<RemoteRawMessage> message;
  std::string refused;
};

Segment read_segment(Response& r, const std::set<std::int64_t>& requested) {
  Segment seg;
  Value* items = nullptr;
  for (auto& v : r.data)
    if (v.is_list()) items = &v;
  if (!items) {
    seg.refused = "FETCH 响应缺少数据项";
    return seg;
  }
  std::optional<std::int64_t> uid;
  bool uid_bad = false;
  Value* body = nullptr;
  RemoteRawMessage msg;
  for (std::size_t i = 0; i + 1 < items->items.size(); i += 2) {
    const Value& name = items->items[i];
    Value& value = items->items[i + 1];
    if (name.kind != Value::Kind::atom) continue;
    // Only the text before the message literal describes it.
    if (body && name.is_atom("INTERNALDATE")) continue;
    if (name.is_atom("UID")) {
      uid = value.kind == Value::Kind::atom ? imap::parse_number(value.text) : std::nullopt;
      if (!uid) uid_bad = true;
    } else if (name.is_atom("FLAGS") && value.is_list()) {
      // \Recent belongs to a session, not to the message (RFC 9051 drops
      // it): under EXAMINE it would stay on every message until another
      // client selects the mailbox.
      for (const auto& f : value.items)
        if (auto s = f.as_string(); s && !unicode::ascii_iequals(*s, "\\Recent")) msg.flags.push_back(*s);
    } else if (name.is_atom("RFC822.SIZE")) {
      if (auto n = value.kind == Value::Kind::atom ? imap::parse_number(value.text) : std::nullopt; n && *n > 0)
        msg.size = *n;
    } else if (name.is_atom("INTERNALDATE")) {
      if (value.kind == Value::Kind::string) msg.internal_date = parse_internal_date(value.text);
    } else if (name.is_atom("BODY[]") && !body) {
      body = &value;
    }
  }
  if (!body) return seg;
  if (uid_bad || !uid) {
    seg.refused = "FETCH 响应缺少有效的 UID";
    return seg;
  }
  if (!requested.count(*uid)) {
    seg.refused = "UID " + std::to_string(*uid) + " 不在本批请求中";
    return seg;
  }
  if (body->kind != Value::Kind::string || body->text.empty()) {
    seg.refused = "IMAP FETCH UID " + std::to_string(*uid) + " 未返回原始邮件";
    return seg;
  }
  msg.uid = *uid;
  msg.raw = Bytes(std::move(body->text));
  seg.message = std::move(msg);
  return seg;
}

}  // namespace

struct ImapArchiveClient::Selection {
  std::string wire;
  bool writable = false;
  RemoteMailboxState state;
  // Every UID now in the mailbox is below this, when the server told.
  std::optional<std::int64_t> uid_bound;
  // The message count, as the server last gave it.
  std::optional<std::int64_t> exists;
  // Mail arrived since the selection: its UIDNEXT bounds the UIDs no more.
  bool grown = false;
  // What the searches of this selection found (ascending), kept while the
  // server tells of no change: a new count, an expunge.
  std::optional<std::vector<std::int64_t>> all;
  struct Since {
    std::chrono::year_month_day date;
    std::int64_t from = 1;  // "UID from:* SINCE date"
    std::vector<std::int64_t> uids;
  };
  std::optional<Since> since;

  // Takes in what an answer tells of the mailbox.
  void note(const CommandResult& r) {
    bool changed = false;
    for (const auto& u : r.untagged)
      if (!u.is_status() && (u.keyword() == "EXPUNGE" || u.keyword() == "VANISHED")) changed = true;
    if (auto n = exists_of(r); n && n != exists) {
      if (!exists || *n > *exists) grown = true;
      exists = n;
      changed = true;
    }
    if (changed) forget();
  }
  // The UIDs `criteria` finds, ascending and each once, the answer taken in.
  // Read as it streams, straight into the list: a large mailbox lists
  // millions of UIDs.
  std::vector<std::int64_t> search(Session& s, const std::string& criteria) {
    std::vector<std::int64_t> uids;
    auto keep = [&](std::int64_t uid) {
      uids.push_back(uid);
      if (uids.size() > kMaxListedUids) throw imap::ImapProtocolError("IMAP UID SEARCH 的未标记响应超过上限");
    };
    note(s.run_ok(Command("UID SEARCH").atom(criteria), {.search = keep}));
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    return uids;
  }
  void forget() {
    all.reset();
    since.reset();
  }
};

std::chrono::year_month_day RemoteInternalDate::local_date() const {
  auto local = utc + std::chrono::minutes(offset_minutes.value_or(0));
  return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(local));
}

std::string imap_search_date(std::chrono::year_month_day date) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u-%s-%04d", static_cast<unsigned>(date.day()),
                kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()));
  return buf;
}

std::string imap_date_time(UtcTime time) {
  auto secs = std::chrono::floor<std::chrono::seconds>(time);
  auto day = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::hh_mm_ss hms(secs - day);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s %02d:%02d:%02d +0000", imap_search_date(std::chrono::year_month_day(day)).c_str(),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::optional<RemoteInternalDate> parse_internal_date(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0, zone = 0;
  char mon[4] = {0};
  char sign = 0;
  int consumed = 0;
  std::string s(text);
  if (std::sscanf(s.c_str(), "%2d-%3c-%4d %2d:%2d:%2d %c%4d%n", &day, mon, &year, &hh, &mm, &ss, &sign, &zone,
                  &consumed) != 8 ||
      static_cast<std::size_t>(consumed) != s.size())
    return std::nullopt;
  if (sign != '+' && sign != '-') return std::nullopt;
  int month = 0;
  for (int i = 0; i < 12; ++i)
    if (unicode::ascii_iequals(std::string_view(mon, 3), kMonths[i])) month = i + 1;
  auto zone_text = s.substr(s.size() - 4);
  if (!month || hh > 23 || mm > 59 || ss > 60 || zone_text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  if (!ymd.ok()) return std::nullopt;
  int offset = (zone / 100) * 60 + zone % 100;
  if (sign == '-') offset = -offset;
  auto local = std::chrono::sys_days(ymd) + std::chrono::hours(hh) + std::chrono::minutes(mm) +
               std::chrono::seconds(std::min(ss, 59));
  RemoteInternalDate out;
  out.utc = std::chrono::time_point_cast<std::chrono::microseconds>(local - std::chrono::minutes(offset));
  if (!(sign == '-' && zone == 0)) out.offset_minutes = offset;
  return out;
}

ImapArchiveClient::ImapArchiveClient(std::string account_email, std::string password, std::string imap_server,
                                     int imap_port, ImapClientOptions options)
    : account_email_(lower_trimmed(account_email)),
      password_(std::move(password)),
      imap_server_(std::move(imap_server)),
      imap_port_(imap_port),
      options_(std::move(options)) {
  if (!options_.sleep) options_.sleep = default_sleep;
}

ImapArchiveClient::~ImapArchiveClient() { close(); }

bool ImapArchiveClient::connected() const {
  std::lock_guard lock(stream_mutex_);
  return active_stream_ != nullptr;
}

void ImapArchiveClient::abort_stream() noexcept {
  std::lock_guard lock(stream_mutex_);
  if (interrupt_) interrupt_->request_stop();
  if (active_stream_) active_stream_->shutdown();
}

std::unique_ptr<Session> ImapArchiveClient::open_session() {
  // The password never crosses a network in clear: only names that cannot
  // leave this machine (not "127.example", which resolves anywhere).
  if (options_.security == ImapSecurity::plain && !net::is_loopback_host(imap_server_))
    throw ImapError("IMAP 明文连接只允许用于本机地址: " + imap_server_);
  auto stream = std::make_unique<net::TlsStream>(options_.timeouts);
  stream->set_deadline(connect_deadline_);
  net::TlsStream* raw = stream.get();
  {
    std::lock_guard lock(stream_mutex_);
    active_stream_ = raw;
  }
  try {
    stream->connect(imap_server_, imap_port_);
    if (options_.security == ImapSecurity::tls) stream->start_tls(options_.tls);
    auto session = std::make_unique<Session>(std::move(stream));
    imap::ReadLimits limits;
    const auto margin = std::int64_t{16} << 20;
    limits.max_literal = static_cast<std::size_t>(
        std::clamp<std::int64_t>(options_.max_message_bytes, 0, std::numeric_limits<std::int64_t>::max() - margin) +
        margin);
    session->set_limits(limits);
    session->set_logout_budget(options_.logout_budget);
    session->read_greeting();
    if (options_.security == ImapSecurity::starttls) session->starttls(options_.tls);
    session->login(account_email_, password_);
    // The connect deadline ends here; each command keeps its own pace.
    session->set_pace(imap::CommandPace{options_.command_budget, options_.min_transfer_rate});
    return session;
  } catch (...) {
    std::lock_guard lock(stream_mutex_);
    active_stream_ = nullptr;
    throw;
  }
}

Session& ImapArchiveClient::connection(std::stop_token stop, std::stop_token interrupt) {
  // A connection with UTF-8 names enabled served its APPEND and no more.
  if (session_ && utf8_enabled_) drop_connection();
  if (session_) return *session_;
  std::string last;
  connect_deadline_ = std::chrono::steady_clock::now() + options_.connect_budget;
  int attempts = 0;
  for (int attempt = 1; attempt <= LOGIN_ATTEMPTS; ++attempt) {
    if (attempt > 1) {
      auto pause = std::chrono::milliseconds(static_cast<std::int64_t>(LOGIN_BACKOFF_SECONDS * 1000 * (attempt - 1)));
      // A stalled server must not hold the account through every attempt.
      if (std::chrono::steady_clock::now() + pause >= connect_deadline_) break;
      options_.sleep(pause, interrupt);
      tasks::check_cancelled(stop);
    }
    if (closing_.load()) throw ImapConnectFailedError("IMAP 客户端正在关闭");
    attempts = attempt;
    try {
      try {
        session_ = open_session();
        return *session_;
      } catch (const Error&) {
        throw;
      } catch (const std::exception& e) {
        throw as_transport_failure("LOGIN", e);
      }
    } catch (const Error& e) {
      if (stop.stop_requested()) throw CancelledError();
      if (!is_transport_error(e)) {
        // Refused (the login, STARTTLS, a plain connection): no later try fares better.
        if (dynamic_cast<const ImapError*>(&e)) throw ImapLoginRefusedError(e.message());
        throw;
      }
      last = e.message();
      logger()->warn("IMAP 连接 {} 第 {} 次尝试失败: {}", account_email_, attempt, last);
    }
  }
  throw ImapConnectFailedError("IMAP 连接失败（已重试 " + std::to_string(attempts) + " 次）: " + last);
}


void ImapArchiveClient::drop_connection() noexcept {
  selection_.reset();
  namespace_asked_ = false;
  selected_on_connection_ = false;
  utf8_enabled_ = false;
  if (!session_) return;
  session_->logout();
  {
    std::lock_guard lock(stream_mutex_);
    active_stream_ = nullptr;
  }
  for (const auto& [verb, n] : session_->commands_sent()) commands_before_[verb] += n;
  session_.reset();
}

std::map<std::string, std::uint64_t> ImapArchiveClient::commands_sent() {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::uint64_t> sent = commands_before_;
  if (session_)
    for (const auto& [verb, n] : session_->commands_sent()) sent[verb] += n;
  return sent;
}

template <class F>
auto ImapArchiveClient::run_operation(const char* name, bool replayable, std::stop_token stop, F&& op) {
  std::unique_lock lock(mutex_);
  tasks::check_cancelled(stop);
  // Wakes the back-off pause and cuts the connection on a stop request or close().
  std::stop_source interrupt;
  {
    std::lock_guard guard(stream_mutex_);
    interrupt_ = &interrupt;
  }
  struct Unregister {
    ImapArchiveClient* self;
    ~Unregister() {
      std::lock_guard guard(self->stream_mutex_);
      self->interrupt_ = nullptr;
    }
  } unregister{this};
  std::stop_callback on_stop(stop, [this] { abort_stream(); });
  for (int run = 1;; ++run) {
    // Connecting retries by itself; its final failure is not replayed.
    Session& session = connection(stop, interrupt.get_token());
    try {
      try {
        return op(session);
      } catch (const Error&) {
        throw;
      } catch (const std::exception& e) {
        throw as_transport_failure(name, e);
      }
    } catch (const Error& e) {
      if (stop.stop_requested()) {
        drop_connection();
        throw CancelledError();
      }
      if (!is_transport_error(e)) throw;
      drop_connection();
      // A server silent for the whole inactivity time is stalled, not cut
      // off: a replay would only hold the account as long again.
      const bool stalled = dynamic_cast<const TimeoutError*>(&e) != nullptr;
      if (!replayable || run == 2 || closing_.load() || stalled) throw;
      logger()->warn("IMAP {} 传输中断，重新连接后重试一次: {}", name, e.message());
    }
  }
}

std::vector<RemoteMailboxInfo> ImapArchiveClient::list_mailboxes(Session& s) {
  CommandResult r = s.run_ok(Command("LIST").astring("").astring("*"));
  struct Listed {
    std::string wire, text;
    NameForm form = NameForm::canonical;
    std::vector<std::string> flags;
    std::optional<std::string> delimiter;
    bool selectable = true;
  };
  std::vector<Listed> listed;
  std::set<std::string> wires;
  for (const Response* list : data_of(r, "LIST")) {
    if (list->data.size() < 4 || !list->data[1].is_list()) continue;
    auto wire = list->data[3].as_string();
    if (!wire) continue;
    // The same bytes listed again (a server that repeats its listing) are
    // the same folder.
    if (!wires.insert(*wire).second) continue;
    Listed e;
    e.wire = *wire;
    e.text = mailbox_text(*wire);
    try {
      e.form = encode_mailbox_name(decode_mailbox_name(*wire)) == *wire ? NameForm::canonical : NameForm::utf7;
    } catch (const ValueError&) {
      e.form = unicode::is_valid_utf8(*wire) ? NameForm::utf8 : NameForm::bytes;
    }
    if (auto d = list->data[2].as_string()) e.delimiter = *d;
    for (const auto& f : list->data[1].items)
      if (auto t = f.as_string()) e.flags.push_back(unicode::ascii_lower(*t));
    // \NonExistent implies \Noselect (RFC 5258, RFC 9051 7.3.1).
    e.selectable = std::none_of(e.flags.begin(), e.flags.end(),
                                [](const std::string& f) { return f == "\\noselect" || f == "\\nonexistent"; });
    listed.push_back(std::move(e));
  }
  // Names that read as one text are still two mailboxes: the most regular
  // spelling (then the first listed) keeps the text, whatever order the
  // server lists them in, so that no mailbox changes its name between syncs.
  std::map<std::string, std::size_t> keeps;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    auto [it, first] = keeps.emplace(listed[i].text, i);
    if (!first && listed[i].form < listed[it->second].form) it->second = i;
  }
  // Roles by name only at the top of the personal namespace.
  const std::optional<std::string>& personal = personal_prefix(s);
  const std::optional<std::string> personal_text =
      personal ? std::optional<std::string>(mailbox_text(*personal)) : std::nullopt;
  // A role a selectable mailbox carries as its special-use flag goes by no
  // other mailbox's name.
  std::set<std::string> flagged;
  for (const Listed& e : listed)
    if (std::string role = special_use_role(e.flags); e.selectable && !role.empty()) flagged.insert(std::move(role));
  // Every text a folder holds as its own is taken; the others' names are
  // derived around them and each other (a folder may be called as another's
  // derived name is).
  std::set<std::string> taken;
  for (const auto& [text, i] : keeps) taken.insert(text);
  std::vector<RemoteMailboxInfo> out;
  std::map<std::string, std::string> wire_of;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    Listed& e = listed[i];
    RemoteMailboxInfo info;
    if (keeps.at(e.text) == i) {
      info.name = e.text;
    } else {
      info.name = distinct_mailbox_name(e.text, e.wire, taken);
      taken.insert(info.name);
    }
    wire_of.emplace(info.name, e.wire);
    info.delimiter = std::move(e.delimiter);
    info.selectable = e.selectable;
    info.role = mailbox_role(e.flags, e.text, flagged, at_personal_top(e.text, info.delimiter, personal_text));
    info.wire = e.wire;
    out.push_back(std::move(info));
  }
  std::erase_if(wire_of, [](const auto& entry) { return encode_mailbox_name(entry.first) == entry.second; });
  listed_wire_ = std::move(wire_of);
  listed_wires_ = std::move(wires);
  listed_ = true;
  follow_renames(s, out);
  return out;
}

const std::optional<std::string>& ImapArchiveClient::personal_prefix(Session& s) {
  if (namespace_asked_) return personal_prefix_;
  namespace_asked_ = true;
  personal_prefix_.reset();
  if (!s.has_capability("NAMESPACE")) return personal_prefix_;
  try {
    const CommandResult r = s.run_ok(Command("NAMESPACE"));
    // "* NAMESPACE (("INBOX." ".")) NIL NIL": the first personal namespace.
    for (const Response* ns : data_of(r, "NAMESPACE")) {
      if (ns->data.size() < 2 || !ns->data[1].is_list() || ns->data[1].items.empty()) continue;
      const Value& first = ns->data[1].items.front();
      if (!first.is_list() || first.items.empty()) continue;
      if (auto prefix = first.items.front().as_string()) personal_prefix_ = *prefix;
      break;
    }
  } catch (const ImapError& e) {
    logger()->warn("IMAP NAMESPACE 失败: {}", e.message());
  }
  return personal_prefix_;
}

std::string ImapArchiveClient::placed_name(Session& s, const std::string& mailbox) {
  const std::string encoded = encode_mailbox_name(mailbox);
  const std::optional<std::string>& prefix = personal_prefix(s);
  if (!prefix || prefix->empty() || unicode::ascii_iequals(mailbox, "INBOX") || encoded.starts_with(*prefix))
    return wire_name(s, mailbox);
  ensure_listed(s);
  const bool listed = listed_wires_.contains(mailbox) || listed_wire_.contains(mailbox) || listed_wires_.contains(encoded);
  // A folder not there yet is made inside the personal namespace ("Sent"
  // on a server whose folders are all below "INBOX." is "INBOX.Sent").
  return listed ? wire_name(s, mailbox) : *prefix + encoded;
}

void ImapArchiveClient::follow_renames(Session& s, std::vector<RemoteMailboxInfo>& listed) {
  if (!s.has_capability("OBJECTID")) return;
  std::set<std::string> now;
  for (const auto& info : listed) now.insert(info.wire);
  if (std::all_of(object_ids_.begin(), object_ids_.end(), [&](const auto& known) { return now.contains(known.first); }))
    return;
  // A name known before is gone: every listed folder is asked its id, the
  // known ones too, since bytes known as one folder may be another's now
  // (one deleted, another renamed to its name).
  std::map<std::string, KnownMailboxId> current;
  for (auto& info : listed) {
    if (!info.selectable) continue;
    const std::string& wire = info.wire;
    const auto known = object_ids_.find(wire);
    // Never STATUS of the selected mailbox (RFC 3501 6.3.10): an examined
    // one is left first; a selected one stays, known as it was.
    if (selection_ && selection_->wire == wire && !leave_selection(s)) {
      if (known != object_ids_.end()) current.emplace(wire, known->second);
      continue;
    }
    try {
      CommandResult r = s.run_ok(Command("STATUS").astring(wire).atom("(MAILBOXID UIDVALIDITY)"));
      const Value* items = status_items(r, wire);
      const std::optional<std::string> id = status_mailbox_id(items);
      const std::optional<std::int64_t> validity = status_number(items, "UIDVALIDITY");
      if (id && validity && *validity > 0) {
        current.insert_or_assign(wire, KnownMailboxId{*id, std::to_string(*validity)});
        info.mailbox_id = id;
        continue;
      }
    } catch (const ImapError& e) {
      logger()->warn("IMAP STATUS {} (MAILBOXID UIDVALIDITY) 失败: {}", info.name, e.message());
    }
    if (known != object_ids_.end()) current.emplace(wire, known->second);
  }
  // MAILBOXID -> the names known by it that are not listed now, or that
  // another folder holds now
  std::map<std::string, std::vector<std::string>> missing;
  for (const auto& [name, known] : object_ids_) {
    const auto it = current.find(name);
    if (!now.contains(name) || (it != current.end() && it->second.mailbox_id != known.mailbox_id))
      missing[known.mailbox_id].push_back(name);
  }
  for (auto& info : listed) {
    const auto id = current.find(info.wire);
    if (id == current.end()) continue;
    auto it = missing.find(id->second.mailbox_id);
    if (it == missing.end()) continue;
    // The same mailbox with the same UIDs only under the same UIDVALIDITY:
    // an id the server gives again under another one starts anew.
    for (const auto& old : it->second)
      if (old != info.wire && object_ids_.at(old).uid_validity == id->second.uid_validity)
        info.renamed_from.push_back(old);
  }
  // Followed or gone: a name no longer listed is no longer known by its id,
  // and a listed one is known by the id it has now.
  for (const auto& [id, names] : missing)
    for (const auto& name : names)
      if (!now.contains(name)) object_ids_.erase(name);
  for (auto& [wire, id] : current) object_ids_.insert_or_assign(wire, std::move(id));
}

bool ImapArchiveClient::leave_selection(Session& s) {
  if (!selection_) return true;
  // CLOSE of a mailbox selected read-write would expunge it.
  const bool unselect = s.has_capability("UNSELECT");
  if (selection_->writable && !unselect) return false;
  selection_.reset();
  try {
    s.run_ok(Command(unselect ? "UNSELECT" : "CLOSE"));
  } catch (const ImapError& e) {
    // Refused: nothing is selected now, which is all that was asked.
    logger()->warn("IMAP {} 失败: {}", unselect ? "UNSELECT" : "CLOSE", e.message());
  }
  return true;
}

void ImapArchiveClient::recall_mailbox_ids(const std::map<std::string, KnownMailboxId>& known) {
  std::lock_guard lock(mutex_);
  for (const auto& [name, id] : known) object_ids_.try_emplace(name, id);
}

std::string ImapArchiveClient::wire_name(Session& s, const std::string& name) {
  // A name as listed is sent exactly so; a display name the listing gave
  // another form (a derived one, "Work [Work]", or a spelling our encoding
  // would not give) goes out as that folder's listed bytes.
  auto listed_form = [&]() -> std::optional<std::string> {
    if (listed_wires_.contains(name)) return name;
    if (auto it = listed_wire_.find(name); it != listed_wire_.end()) return it->second;
    return std::nullopt;
  };
  if (listed_) {
    if (auto wire = listed_form()) return *wire;
  }
  // Printable ASCII without "&" is its own encoding.
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != '&'; });
  if (plain) return name;
  if (!listed_) {
    ensure_listed(s);
    if (auto wire = listed_form()) return *wire;
  }
  return encode_mailbox_name(name);
}

void ImapArchiveClient::ensure_listed(Session& s) {
  if (listed_) return;
  try {
    (void)list_mailboxes(s);
  } catch (const ImapError& e) {
    // A server that will not list: names go out encoded, as they would have.
    logger()->warn("IMAP LIST 失败，邮箱目录名称按 modified UTF-7 发送: {}", e.message());
    listed_ = true;
  }
}

ImapArchiveClient::Selection& ImapArchiveClient::select(Session& s, const std::string& mailbox, bool writable,
                                                        bool fresh) {
  const std::string wire = wire_name(s, mailbox);
  if (!fresh && selection_ && selection_->wire == wire && (selection_->writable || !writable)) return *selection_;
  // A SELECT that fails leaves no mailbox selected.
  selection_.reset();
  selected_on_connection_ = true;
  // The sync only reads: EXAMINE, which changes nothing (not even \Recent).
  CommandResult r = s.run_ok(Command(writable ? "SELECT" : "EXAMINE").astring(wire));
  auto selection = std::make_unique<Selection>();
  selection->wire = wire;
  selection->writable = writable;
  selection->exists = exists_of(r);
  std::optional<std::int64_t> validity = code_number(r, "UIDVALIDITY ");
  std::optional<std::int64_t> next = code_number(r, "UIDNEXT ");
  selection->uid_bound = next;
  if (!validity) {
    // The answer must carry it (RFC 3501 6.3.1); a server that leaves it out
    // is asked for it.
    const CommandResult status = s.run_ok(Command("STATUS").astring(wire).atom("(UIDVALIDITY UIDNEXT)"));
    const Value* items = status_items(status, wire);
    validity = status_number(items, "UIDVALIDITY");
    if (auto later = status_number(items, "UIDNEXT")) {
      // The higher of the two bounds the UIDs: STATUS may answer from a
      // cache that lags behind mail the SELECT already saw.
      selection->uid_bound = std::max(next.value_or(0), *later);
      if (!next) next = later;
    }
  }
  if (!validity || *validity <= 0) throw ConnectionError("邮箱目录 " + mailbox + " 未返回有效 UIDVALIDITY");
  selection->state = RemoteMailboxState{std::to_string(*validity), next.value_or(1), code_mailbox_id(r)};
  if (const auto& id = selection->state.mailbox_id)
    object_ids_.insert_or_assign(wire, KnownMailboxId{*id, selection->state.uid_validity});
  selection_ = std::move(selection);
  return *selection_;
}

const std::vector<std::int64_t>& ImapArchiveClient::all_uids(Session& s, Selection& selection) {
  if (selection.all) return *selection.all;
  // An empty mailbox, as the server last told, has nothing to search.
  if (selection.exists == 0) return selection.all.emplace();
  std::vector<std::int64_t> uids = selection.search(s, "ALL");
  return selection.all.emplace(std::move(uids));
}

std::vector<RemoteMailboxInfo> ImapArchiveClient::discover_mailboxes(std::stop_token stop) {
  return run_operation("LIST", true, stop, [this](Session& s) { return list_mailboxes(s); });
}

RemoteMailboxState ImapArchiveClient::mailbox_state(const std::string& mailbox, std::stop_token stop) {
  return run_operation("SELECT", true, stop, [&](Session& s) { return select(s, mailbox, false, true).state; });
}

FetchResult ImapArchiveClient::fetch_after(const std::string& mailbox, std::int64_t after_uid, std::int64_t limit,
                                           std::optional<std::chrono::year_month_day> since, std::stop_token stop,
                                           const MessageDelivered& delivered) {
  if (after_uid < 0) throw ValueError("after_uid 不能为负数");
  if (limit <= 0) throw ValueError("limit 必须为正整数");
  return run_operation("FETCH", true, stop, [&](Session& s) {
    FetchResult result;
    Selection& selected = select(s, mailbox, false, false);
    result.state = selected.state;
    const std::int64_t start = std::max<std::int64_t>(1, after_uid + 1);
    // UIDs are assigned below UIDNEXT: with the cursor there, nothing new
    // can exist and there is nothing to search.
    const bool nothing_new = !selected.grown && selected.uid_bound && *selected.uid_bound <= start;
    const std::vector<std::int64_t>* found = nullptr;
    std::vector<std::int64_t> none;
    if (nothing_new) {
      found = &none;
    } else if (!since) {
      // One search serves every batch and the reconciliation after them.
      found = &all_uids(s, selected);
    } else if (selected.since && selected.since->date == *since && selected.since->from <= start) {
      found = &selected.since->uids;
    } else {
      std::vector<std::int64_t> uids =
          selected.search(s, "UID " + std::to_string(start) + ":* SINCE " + imap_search_date(*since));
      found = &selected.since.emplace(Selection::Since{*since, start, std::move(uids)}).uids;
    }
    // UIDs at or above UIDNEXT cannot exist, and passing one would move the
    // cursor beyond every future message (a server answers n:* with its
    // highest UID even below n, and some list UIDs they never assigned).
    const std::optional<std::int64_t> bound = selected.grown ? std::nullopt : selected.uid_bound;
    const auto first = std::upper_bound(found->begin(), found->end(), after_uid);
    const auto last = bound ? std::lower_bound(first, found->end(), *bound) : found->end();
    if (last != found->end())
      logger()->warn("IMAP UID SEARCH {} 返回了不存在的 UID {}（UIDNEXT {}），已忽略 {} 个", mailbox, found->back(),
                     *bound, found->end() - last);
    const std::int64_t listed = last - first;
    std::vector<std::int64_t> lowest(first, first + std::min<std::int64_t>(listed, limit));
    // A mailbox of n messages has n UIDs: the highest of any more listed are
    // not real (the count grows only by EXISTS updates, which count too).
    const std::optional<std::int64_t> exists = selected.exists;
    if (exists && listed > *exists) {
      logger()->warn("IMAP UID SEARCH {} 列出 {} 个 UID，多于邮箱中的 {} 封邮件，只取最小的", mailbox, listed, *exists);
      if (static_cast<std::int64_t>(lowest.size()) > *exists) lowest.resize(static_cast<std::size_t>(*exists));
    }
    result.exists = exists;
    result.requested_uids = std::move(lowest);
    std::map<std::int64_t, RemoteRawMessage> collected;
    const auto& uids = result.requested_uids;
    for (std::size_t from = 0; from < uids.size(); from += FETCH_UID_CHUNK) {
      tasks::check_cancelled(stop);
      std::size_t to = std::min(uids.size(), from + FETCH_UID_CHUNK);
      std::set<std::int64_t> requested(uids.begin() + from, uids.begin() + to);
      // Answers are read as they arrive: only the first answer of each
      // requested UID is kept, so a server repeating itself costs no memory.
      std::size_t answers = 0;
      auto take = [&](Response& answer) {
        if (answer.is_status() || answer.keyword() != "FETCH") return false;
        ++answers;
        Segment seg = read_segment(answer, requested);
        if (seg.message) {
          std::int64_t uid = seg.message->uid;
          if (collected.emplace(uid, std::move(*seg.message)).second && delivered) delivered();
        } else if (!seg.refused.empty()) {
          logger()->warn("IMAP FETCH 批次中单封解析失败，已跳过: {}", seg.refused);
        }
        return true;
      };
      // Saturates: the literal limit may be near the largest size there is.
      std::size_t budget = 0;
      if (__builtin_mul_overflow(to - from, s.limits().max_literal, &budget))
        budget = std::numeric_limits<std::size_t>::max();
      CommandResult r = s.run(
          Command("UID FETCH").atom(join_uids(uids, from, to)).atom("(BODY.PEEK[] UID FLAGS INTERNALDATE RFC822.SIZE)"),
          {.take = take, .taken_budget = budget});
      selected.note(r);
      if (r.status != "OK" || answers == 0)
        throw ConnectionError("IMAP FETCH UID " + std::to_string(uids[from]) + ".." + std::to_string(uids[to - 1]) +
                              " 失败");
    }
    for (auto& [uid, msg] : collected) result.messages.push_back(std::move(msg));
    return result;
  });
}

std::set<std::int64_t> ImapArchiveClient::list_uids(const std::string& mailbox, std::stop_token stop) {
  return run_operation("SEARCH", true, stop, [&](Session& s) {
    const std::vector<std::int64_t>& uids = all_uids(s, select(s, mailbox, false, false));
    return std::set<std::int64_t>(uids.begin(), uids.end());
  });
}

bool ImapRefusedError::code_is(std::string_view word) const {
  return unicode::ascii_iequals(std::string_view(code_).substr(0, code_.find(' ')), word);
}

void SentAppender::create_mailbox(const std::string& mailbox, std::stop_token) {
  throw ImapRefusedError("IMAP CREATE 不可用: " + mailbox, "");
}

namespace {
// A tagged NO or BAD to a command that changes the account: the server's
// definite answer, nothing was done.
void refuse_unless_ok(const std::string& verb, const CommandResult& r) {
  if (r.status != "OK") throw ImapRefusedError(imap::failure_text(verb, r), r.code);
}
}  // namespace

namespace {
// Whether the header section (up to the first empty line) holds 8-bit bytes:
// UTF-8 headers (RFC 6532), which a server takes in an APPEND only once
// UTF8=ACCEPT is enabled (RFC 6855).
bool headers_have_8bit(std::string_view raw) {
  std::size_t end = raw.size();
  for (std::size_t nl = raw.find('\n'); nl != std::string_view::npos; nl = raw.find('\n', nl + 1)) {
    const std::string_view next = raw.substr(nl + 1);
    if (next.starts_with("\r\n") || next.starts_with("\n")) {
      end = nl;
      break;
    }
  }
  const std::string_view headers = raw.substr(0, end);
  return std::any_of(headers.begin(), headers.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}
}  // namespace

void ImapArchiveClient::append_sent(const std::string& mailbox, const Bytes& raw, UtcTime message_date,
                                    std::stop_token stop) {
  run_operation("APPEND", false, stop, [&](Session& first) {
    Session* s = &first;
    std::string wire = placed_name(*s, mailbox);
    // UTF-8 headers go in the UTF8 form of APPEND where the server offers
    // it; elsewhere the bytes go as they are, for the server to take or
    // refuse.
    bool utf8 = false;
    if (headers_have_8bit(raw.view()) && (s->has_capability("UTF8=ACCEPT") || s->has_capability("UTF8=ONLY"))) {
      // ENABLE comes before any selection on a connection (RFC 5161).
      if (selected_on_connection_) {
        drop_connection();
        s = &connection(stop, stop);
      }
      const CommandResult enabled = s->run(Command("ENABLE").atom("UTF8=ACCEPT"));
      if (enabled.status == "OK") {
        for (const Response* r : data_of(enabled, "ENABLED"))
          for (const Value& v : r->data)
            if (v.is_atom("UTF8=ACCEPT")) utf8 = true;
        // Names are UTF-8 on this connection from now on: it serves nothing
        // else, so every listing goes on reading the names as before.
        utf8_enabled_ = true;
      } else {
        logger()->warn("{}；Sent 副本按原样 APPEND", imap::failure_text("ENABLE", enabled));
      }
      if (utf8) {
        try {
          wire = decode_mailbox_name(wire);
        } catch (const ValueError&) {
          // Listed in 8-bit bytes: sent back as listed.
        }
      }
    }
    // A server may refuse an APPEND into the mailbox the session examines
    // ("Current box is selected READ-ONLY"): that selection ends first,
    // without an expunge (RFC 3691; CLOSE of an examined one expunges
    // nothing).
    if (selection_ && selection_->wire == wire && !selection_->writable) leave_selection(*s);
    // Into the selected mailbox, perhaps: what its searches found is old.
    if (selection_) selection_->forget();
    if (selection_ && selection_->wire == wire) selection_->grown = true;
    Command append("APPEND");
    append.astring(wire).atom("(\\Seen)").astring(imap_date_time(message_date));
    if (utf8) {
      append.utf8_literal(raw.view());
    } else {
      append.literal(raw.view());
    }
    refuse_unless_ok("APPEND", s->run(append));
    return 0;
  });
}

void ImapArchiveClient::create_mailbox(const std::string& mailbox, std::stop_token stop) {
  run_operation("CREATE", false, stop, [&](Session& s) {
    refuse_unless_ok("CREATE", s.run(Command("CREATE").astring(placed_name(s, mailbox))));
    return 0;
  });
}

void ImapArchiveClient::move_message(const std::string& source_mailbox, const std::string& uid_validity,
                                     std::int64_t uid, const std::string& destination_mailbox, std::stop_token stop) {
  if (uid <= 0) throw ValueError("IMAP UID 必须为正整数");
  // Until the moving command is written nothing can have changed on the
  // server; callers must be able to tell such failures from uncertain ones.
  bool sent = false;
  try {
  run_operation("MOVE", false, stop, [&](Session& s) {
    // Selected afresh and read-write: the UIDVALIDITY check must be today's.
    Selection& selected = select(s, source_mailbox, true, true);
    const RemoteMailboxState state = selected.state;
    if (state.uid_validity != uid_validity)
      throw RemotePreconditionError(source_mailbox + " UIDVALIDITY 已从 " + uid_validity + " 变为 " +
                                    state.uid_validity);
    bool has_move = s.has_capability("MOVE");
    bool has_uidplus = s.has_capability("UIDPLUS");
    // A plain EXPUNGE would also erase other messages flagged \Deleted.
    if (!has_move && !has_uidplus)
      throw RemotePreconditionError("IMAP 服务器既不支持 MOVE 也不支持 UIDPLUS，无法安全移动 " + source_mailbox +
                                    " 中的 UID " + std::to_string(uid));
    std::string id = std::to_string(uid);
    // Servers answer OK to a MOVE of an absent UID: check it is there first.
    auto present = search_numbers(s.run_ok(Command("UID SEARCH").atom("UID " + id)));
    if (std::find(present.begin(), present.end(), uid) == present.end())
      throw RemotePreconditionError(source_mailbox + " 中已不存在 UID " + id);
    sent = true;
    // The message leaves the mailbox, whether or not the server says so now.
    selected.forget();
    if (has_move) {
      CommandResult r = s.run_ok(Command("UID MOVE").atom(id).astring(wire_name(s, destination_mailbox)));
      if (has_uidplus && !copyuid_confirms(r, uid))
        throw ImapError("IMAP UID MOVE 未确认移动 UID " + id + "，结果未知");
    } else {
      CommandResult r = s.run_ok(Command("UID COPY").atom(id).astring(wire_name(s, destination_mailbox)));
      if (!copyuid_confirms(r, uid)) throw ImapError("IMAP UID COPY 未确认复制 UID " + id + "，结果未知");
      s.run_ok(Command("UID STORE").atom(id).atom("+FLAGS.SILENT (\\Deleted)"));
      s.run_ok(Command("UID EXPUNGE").atom(id));
    }
    return 0;
  });
  } catch (const RemotePreconditionError&) {
    throw;
  } catch (const Error& e) {
    if (sent) throw;
    throw RemoteNotSentError(e.describe());
  }
}

void ImapArchiveClient::close() {
  closing_.store(true);
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!lock.try_lock_for(options_.close_grace)) {
    abort_stream();
    lock.lock();
  }
  drop_connection();
  closing_.store(false);
}

}  // namespace brevant::remote
