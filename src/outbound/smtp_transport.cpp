/*
 * Carries finished message bytes through an SMTP conversation and turns the server's replies into
 * a result or a classified error. Opening a session connects, secures, reads the extension list
 * and signs in; send() then goes through MAIL, RCPT and DATA once and closes. Conversation turns
 * commands into parsed Reply values, while the session decides what each code means, above all
 * whether a failure came before the data. A partial delivery is serialized as JSON, and the
 * functions on stored responses read that JSON back, treating other text as a plain reply. A stop
 * request shuts the stream down, which wakes a blocked call, and the resulting failure becomes
 * CancelledError.
 */
#include "outbound/smtp_transport.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <memory>
#include <sstream>

#include "utils/crypto.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/unicode.h"

namespace brevant::outbound {
namespace {

enum class Security { tls, starttls, plain };

// One reply (all its lines) may take this much; a server sending more is out
// of step with the protocol. The same bound as one IMAP response line.
constexpr std::size_t kReplyLimit = 1u << 20;

// Turns the configured mode into the one used, and doubles as validation: an unknown string throws
// ValueError. "plain" results only when asked for by name.
Security choose_security(const std::string& security, int port) {
  // Port 465 expects TLS from the first byte, so "auto" with 465 gives tls and "auto" with 587 or
  // 25 gives starttls. A server on such a port without STARTTLS then fails in the session
  // constructor.
  if (security == "auto") return port == 465 ? Security::tls : Security::starttls;
  if (security == "tls") return Security::tls;
  if (security == "starttls") return Security::starttls;
  if (security == "plain") return Security::plain;
  throw ValueError("不支持的 SMTP 安全模式: " + security);
}

// What is kept of one reply's text: the reply is stored with the attempt and
// shown in errors, and a server may send up to kReplyLimit.
constexpr std::size_t kReplyTextLimit = 4096;

// At most kReplyTextLimit bytes, cut on a UTF-8 character boundary.
std::string clipped(std::string text) {
  if (text.size() <= kReplyTextLimit) return text;
  // The byte at `cut` is the first one dropped. While it is a continuation byte (10xxxxxx) the cut
  // lies inside a character, so it moves back to that character's lead byte: a three-byte
  // character starting at 4095 is dropped whole and 4095 bytes stay.
  std::size_t cut = kReplyTextLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "…";
  return text;
}

// The code is the same for all lines of a reply; read_reply refuses a mix, so one field is enough.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;
  // The text without the codes, lines joined by LF; clipped.
  std::string text() const {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) out += '\n';
      out += lines[i];
      // Stops joining once the limit is passed, since clipped() would throw the rest away; going
      // past it, not just reaching it, is what makes clipped() mark the cut.
      if (out.size() > kReplyTextLimit) break;
    }
    return clipped(std::move(out));
  }
  std::string describe() const { return std::to_string(code) + " " + text(); }
  // Covers 2xx only. The intermediate replies 334 (AUTH) and 354 (DATA) are not positive and are
  // compared by their exact code where they are expected.
  bool positive() const { return code >= 200 && code < 300; }
};

std::string upper_ascii(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes above 0x7F would be where char is signed.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One SMTP conversation over one stream.
class Conversation {
 public:
  // Borrows the stream, so that the session can move the same connection to TLS in
  // mid-conversation and go on using this object.
  Conversation(net::TlsStream& stream, std::chrono::milliseconds reply_budget)
      : stream_(stream), reply_budget_(reply_budget) {}

  // QUIT after the outcome is decided gets only a moment.
  void shorten_replies(std::chrono::milliseconds budget) { reply_budget_ = std::min(reply_budget_, budget); }

  // `extra`: more time for a reply the server may need to work for.
  Reply read_reply(std::chrono::milliseconds extra = {}) {
    // Set once for the whole reply and not per line, so a server sending many slow continuation
    // lines still runs out of time.
    stream_.set_deadline(std::chrono::steady_clock::now() + reply_budget_ + extra);
    Reply reply;
    std::size_t total = 0;
    for (;;) {
      std::string line = stream_.read_line(kReplyLimit - total);
      // The 2 counts the line ending that read_line leaves out, so a flood of empty or tiny lines
      // also uses up the limit.
      total += line.size() + 2;
      if (total > kReplyLimit) throw SmtpError("SMTP 服务器的应答过长");
      if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
          !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])) ||
          (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
        throw SmtpError("SMTP 服务器的应答无法解析");
      int code = std::stoi(line.substr(0, 3));
      // Every line of a multi-line reply must repeat the first code. "250-A" followed by "550 B"
      // means the two sides are out of step, and neither code could be relied on.
      if (!reply.lines.empty() && code != reply.code) throw SmtpError("SMTP 服务器的应答无法解析");
      reply.code = code;
      // Skips the code and its separator: "250-SIZE 1000" gives "SIZE 1000". A bare "250" or "250
      // " gives an empty text but still counts as a line.
      reply.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
      // A hyphen after the code announces another line; a space, or nothing at all, ends the
      // reply.
      if (line.size() == 3 || line[3] == ' ') return reply;
    }
  }

  // `shown` is what the log may see of the command (never AUTH data).
  Reply command(std::string_view line, std::string_view shown) {
    log::get("outbound")->debug("SMTP > {}", shown);
    std::string out(line);
    out += "\r\n";
    stream_.write(out);
    // Each command waits for its reply before the next is written, so a reply belongs to the
    // command just sent. Only its code is logged, not its text.
    Reply reply = read_reply();
    log::get("outbound")->debug("SMTP < {}", reply.code);
    return reply;
  }
  Reply command(std::string_view line) { return command(line, line); }
  Reply secret(std::string_view line, std::string_view shown) { return command(line, shown); }

  void ehlo() {
    // Runs again after STARTTLS, and what was announced before encryption must not survive into
    // the secured conversation. It also leaves the list empty when the HELO branch is taken.
    extensions_.clear();
    Reply reply = command("EHLO localhost");
    // Only a permanent refusal leads to HELO. A 4xx says the server is unavailable for now, so it
    // falls through to the error below.
    if (reply.code >= 500) {
      // A server without extensions: no STARTTLS, no AUTH.
      reply = command("HELO localhost");
      if (!reply.positive()) throw SmtpError("SMTP 服务器拒绝了 HELO: " + reply.describe(), reply.code);
      return;
    }
    if (!reply.positive()) throw SmtpError("SMTP 服务器拒绝了 EHLO: " + reply.describe(), reply.code);
    // Starts at 1 because the first line of an EHLO reply is the greeting; the extensions follow,
    // one per line.
    for (std::size_t i = 1; i < reply.lines.size(); ++i) {
      const std::string& line = reply.lines[i];
      // The "=" accepts the older "AUTH=LOGIN" spelling beside "AUTH LOGIN"; both end up under the
      // key AUTH.
      std::size_t cut = line.find_first_of(" =");
      std::string keyword = upper_ascii(line.substr(0, cut));
      std::string params = cut == std::string::npos ? std::string() : line.substr(cut + 1);
      auto& slot = extensions_[keyword];
      // A keyword announced twice has its parameters joined: "AUTH PLAIN" and "AUTH=LOGIN" give
      // "PLAIN LOGIN", which auth_mechanisms() splits again at the space.
      if (!slot.empty() && !params.empty()) slot += ' ';
      slot += params;
    }
  }

  bool offers(const std::string& keyword) const { return extensions_.count(keyword) != 0; }

  SmtpOffer offer() const {
    SmtpOffer out;
    out.smtputf8 = offers("SMTPUTF8");
    out.eight_bit_mime = offers("8BITMIME");
    if (auto it = extensions_.find("SIZE"); it != extensions_.end()) {
      out.size = true;
      // "SIZE 10240000"; "SIZE" alone or "SIZE 0" announce no fixed limit.
      std::uint64_t limit = 0;
      const std::string& text = it->second;
      const auto* end = text.data() + text.size();
      auto [ptr, ec] = std::from_chars(text.data(), end, limit);
      // The whole text must be one number. "10240000" sets the limit, while "", "0", "10M" or a
      // value too large for 64 bits leaves it unset; size_refusal() then lets any size through.
      if (ec == std::errc() && ptr == end && limit > 0) out.size_limit = limit;
    }
    return out;
  }

  std::vector<std::string> auth_mechanisms() const {
    std::vector<std::string> out;
    auto it = extensions_.find("AUTH");
    if (it == extensions_.end()) return out;
    std::istringstream in(it->second);
    std::string word;
    while (in >> word) out.push_back(upper_ascii(word));
    return out;
  }

 private:
  net::TlsStream& stream_;
  std::chrono::milliseconds reply_budget_;
  std::map<std::string, std::string> extensions_;
};

// Signs in with PLAIN when it is offered, else with LOGIN. Both branches leave their last reply in
// `reply`, so a single check at the end decides for both.
void authenticate(Conversation& smtp, const std::string& username, const std::string& password) {
  auto mechanisms = smtp.auth_mechanisms();
  auto has = [&](const char* m) { return std::find(mechanisms.begin(), mechanisms.end(), m) != mechanisms.end(); };
  if (mechanisms.empty()) throw SmtpError("SMTP 服务器不支持身份验证");
  Reply reply;
  if (has("PLAIN")) {
    std::string token;
    // Appended as a character, since the string literal "\0" would append nothing. The token is an
    // empty authorization identity, the user name and the password, separated by NUL: "me" and
    // "pw" make the 6 bytes NUL m e NUL p w.
    token += '\0';
    token += username;
    token += '\0';
    token += password;
    reply = smtp.secret("AUTH PLAIN " + crypto::base64_encode(token), "AUTH PLAIN <credentials>");
  } else if (has("LOGIN")) {
    reply = smtp.command("AUTH LOGIN");
    // Each step is sent only if the server asked for it with 334. Any other reply skips the
    // remaining steps and is reported by the 235 check, so the password is not sent after a
    // refused user name.
    if (reply.code == 334) reply = smtp.secret(crypto::base64_encode(username), "<username>");
    if (reply.code == 334) reply = smtp.secret(crypto::base64_encode(password), "<password>");
  } else {
    throw SmtpError("SMTP 服务器不支持可用的身份验证方式 (PLAIN, LOGIN)");
  }
  if (reply.code != 235) throw SmtpError("SMTP 身份验证失败: " + reply.describe(), reply.code);
}

// Best effort: the outcome is already decided.
void quit_quietly(Conversation& smtp) noexcept {
  // shorten_replies() takes the smaller value, so an account with a reply budget below 5 seconds
  // keeps its own.
  smtp.shorten_replies(std::chrono::seconds(5));
  try {
    smtp.command("QUIT");
  } catch (...) {
  }
}

}  // namespace

// Example: ".a\r\nb" becomes "..a\r\nb\r\n.\r\n". Empty input gives only the terminating ".\r\n".
std::string smtp_dot_stuff(std::string_view raw) {
  std::string out;
  // Leaves room for about one added dot per 64 bytes plus the ending, so that typical mail is
  // built without reallocating; more dots merely make the string grow.
  out.reserve(raw.size() + raw.size() / 64 + 8);
  bool line_start = true;
  for (char c : raw) {
    if (line_start && c == '.') out += '.';
    out += c;
    // A bare LF also counts as a line start, so a dot after it is doubled as well.
    line_start = c == '\n';
  }
  if (!raw.empty() && !(raw.size() >= 2 && raw.substr(raw.size() - 2) == "\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

// Refusals are keyed by address, so a repeated address would overwrite the earlier entry; the
// session's send() keeps only the first refusal of each address.
std::string PartialSmtpDelivery::serialize() const {
  json::Json refused = json::Json::object();
  for (const auto& [address, refusal] : refused_) {
    json::Json item = json::Json::object();
    item["code"] = refusal.code;
    item["message"] = refusal.message;
    refused[address] = std::move(item);
  }
  json::Json doc = json::Json::object();
  doc["response"] = response_;
  doc["refused_recipients"] = std::move(refused);
  return json::dump_stored(doc);
}

std::vector<std::string> refused_recipients(const std::optional<std::string>& stored_response) {
  std::vector<std::string> out;
  for (auto& refusal : recipient_refusals(stored_response)) out.push_back(std::move(refusal.address));
  return out;
}

namespace {
// A stored response read as the JSON object of a partial delivery; none for
// a plain reply text or anything else.
std::optional<json::Json> stored_object(const std::optional<std::string>& stored_response) {
  if (!stored_response) return std::nullopt;
  std::optional<json::Json> parsed;
  try {
    parsed = json::parse(*stored_response);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A plain reply can happen to be valid JSON: the text "250" parses as a number. Only an object
  // counts as a partial delivery.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}
}  // namespace

// Reads back what PartialSmtpDelivery::serialize() wrote and tolerates damage: an entry that is
// not an object is still listed by its address, with code 0, no message and not temporary.
std::vector<RecipientRefusal> recipient_refusals(const std::optional<std::string>& stored_response) {
  std::vector<RecipientRefusal> out;
  const std::optional<json::Json> parsed = stored_object(stored_response);
  if (!parsed) return out;
  auto it = parsed->find("refused_recipients");
  if (it == parsed->end() || !it->is_object()) return out;
  for (auto item = it->begin(); item != it->end(); ++item) {
    RecipientRefusal refusal{item.key()};
    if (item->is_object()) {
      if (auto code = item->find("code"); code != item->end()) refusal.code = json::strict_int64(*code).value_or(0);
      if (auto text = item->find("message"); text != item->end() && text->is_string()) refusal.message = *text;
      // A refusal that went out again since is no longer one to send to.
      refusal.temporary = is_temporary_reply(refusal.code) && !item->contains("resend");
    }
    out.push_back(std::move(refusal));
  }
  return out;
}

// Text that is not a JSON object is itself the reply and comes back unchanged, as does an object
// without any usable "response".
std::optional<std::string> latest_reply(const std::optional<std::string>& stored_response) {
  const std::optional<json::Json> parsed = stored_object(stored_response);
  if (!parsed) return stored_response;
  if (auto resends = parsed->find("resends"); resends != parsed->end() && resends->is_array()) {
    // Walks from the newest resend to the oldest and takes the first one with a string response,
    // so a malformed last entry does not hide an earlier good one.
    for (auto it = resends->rbegin(); it != resends->rend(); ++it) {
      if (!it->is_object()) continue;
      if (auto text = it->find("response"); text != it->end() && text->is_string()) return text->get<std::string>();
    }
  }
  if (auto text = parsed->find("response"); text != parsed->end() && text->is_string()) return text->get<std::string>();
  return stored_response;
}

std::optional<SmtpError> size_refusal(const SmtpOffer& offer, std::size_t size) {
  // A message of exactly the limit passes: with a limit of 1000, 1000 bytes go through and 1001
  // are refused. The size is that of the raw message, without the dots added for the data phase.
  if (!offer.size_limit || size <= *offer.size_limit) return std::nullopt;
  return SmtpError::failed_before_data("邮件大小 " + std::to_string(size) + " 字节超过 SMTP 服务器声明的上限 " +
                                           std::to_string(*offer.size_limit) + " 字节",
                                       552);
}

namespace {

// Addresses are pasted into the MAIL and RCPT lines, where a line break would end the command and
// make the rest a command of its own. An empty sender is let through.
void check_envelope(const std::string& sender, const std::vector<std::string>& recipients) {
  for (const auto& address : recipients)
    if (address.find_first_of("\r\n") != std::string::npos) throw ValueError("收件人地址不合法: 含有换行");
  if (sender.find_first_of("\r\n") != std::string::npos) throw ValueError("发件人地址不合法: 含有换行");
  // The session also depends on this: with no recipients, none would be accepted, and the branch
  // for that case reads the first entry of the refusal list.
  if (recipients.empty()) throw ValueError("没有收件人");
}

bool has_8bit(std::string_view bytes) {
  return std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// What only SMTPUTF8 carries: "地址: " and the envelope's first non-ASCII
// address, or "邮件头" when the header section holds UTF-8; empty when the
// message needs no SMTPUTF8.
std::string needing_smtputf8(const Bytes& raw, const std::string& sender, const std::vector<std::string>& recipients) {
  if (!unicode::is_ascii(sender)) return "地址: " + sender;
  for (const auto& address : recipients)
    if (!unicode::is_ascii(address)) return "地址: " + address;
  const std::string_view view = raw.view();
  const std::size_t end = view.find("\r\n\r\n");
  // Only the header section matters here; an 8-bit body is declared with BODY=8BITMIME instead.
  // Without a blank line `end` is npos and the whole message is treated as header.
  if (has_8bit(view.substr(0, end))) return "邮件头";
  return {};
}

// A whole-message transport seen as a session: everything offered, no limit.
class WholeMessageSession final : public SmtpSession {
 public:
  WholeMessageSession(SmtpTransport& transport, std::stop_token stop) : transport_(transport), stop_(std::move(stop)) {
    offer_.smtputf8 = true;
    offer_.eight_bit_mime = true;
  }
  const SmtpOffer& offer() const override { return offer_; }
  SmtpSendResult send(const Bytes& raw, const std::string& sender,
                      const std::vector<std::string>& recipients) override {
    // The connection is made only now, by the transport itself, so the session has nothing open
    // before send() and quit() has nothing to end.
    return transport_.send(raw, sender, recipients, stop_);
  }
  void quit() noexcept override {}

 private:
  SmtpTransport& transport_;
  std::stop_token stop_;
  SmtpOffer offer_;
};

// One account's conversation: connected, secured and signed in when made.
class AccountSmtpSession final : public SmtpSession {
 public:
  // If this constructor throws, the destructor does not run, so no QUIT is sent on a failed
  // opening; the members already built are still destroyed.
  AccountSmtpSession(const AccountSmtpOptions& options, Security security, std::stop_token stop)
      : options_(options),
        stop_(std::move(stop)),
        stream_(options_.timeouts),
        on_stop_(stop_, Shutdown{&stream_}),
        smtp_(stream_, options_.reply_budget) {
    net::TlsOptions tls{.ca_file = options_.ca_file, .server_name = options_.hostname};
    try {
      stream_.connect(options_.hostname, options_.port);
      // With implicit TLS the server says nothing before the handshake, so this has to come before
      // the greeting is read. STARTTLS is the reverse: greeting and EHLO first, then the
      // handshake.
      if (security == Security::tls) stream_.start_tls(tls);
      Reply greeting = smtp_.read_reply();
      if (greeting.code != 220) throw SmtpError("SMTP 服务器拒绝了连接: " + greeting.describe(), greeting.code);
      smtp_.ehlo();
      if (security == Security::starttls) {
        // Never a silent fall-back to a clear connection.
        if (!smtp_.offers("STARTTLS")) throw SmtpError("SMTP 服务器未提供 STARTTLS");
        Reply reply = smtp_.command("STARTTLS");
        if (reply.code != 220) throw SmtpError("SMTP 服务器拒绝了 STARTTLS: " + reply.describe(), reply.code);
        stream_.start_tls(tls);
        // The extension list has to be asked for again, as servers may offer other things once
        // encrypted, often AUTH among them.
        smtp_.ehlo();
      }
      // An empty user name means no sign-in at all, whatever the server offers.
      if (!options_.username.empty()) authenticate(smtp_, options_.username, options_.password);
    } catch (const Error& e) {
      // Checked first, because a stop shuts the stream down and then looks like an ordinary
      // connection failure.
      if (stop_.stop_requested()) throw CancelledError();
      // A socket, TLS or certificate failure keeps its text: nothing was sent.
      throw SmtpError::failed_before_data(e.message(), code_of(e));
    }
    // Taken after the last EHLO, so it describes the conversation the message will really travel
    // on.
    offer_ = smtp_.offer();
  }

  // Ends a session that was dropped without a send, or whose send failed while the connection
  // still worked. After a normal send it does nothing, since closed_ is set.
  ~AccountSmtpSession() override { quit(); }

  const SmtpOffer& offer() const override { return offer_; }

  SmtpSendResult send(const Bytes& raw, const std::string& sender,
                      const std::vector<std::string>& recipients) override {
    if (done_) throw RuntimeError("SMTP 会话已结束");
    check_envelope(sender, recipients);
    // Set after the envelope check, so a bad address does not use up the session, while any later
    // failure does.
    done_ = true;
    bool data_started = false;
    SmtpSendResult result;
    try {
      const std::string utf8 = needing_smtputf8(raw, sender, recipients);
      if (!utf8.empty() && !offer_.smtputf8)
        throw SmtpError::failed_before_data("SMTP 服务器不支持 SMTPUTF8，无法发送含非 ASCII 字符的" + utf8, 0);
      // The SMTPUTF8 and size checks come before MAIL, so these refusals cost no round trip and
      // keep their before_data mark through the handler below.
      if (auto refused = size_refusal(offer_, raw.size())) throw *refused;
      std::string mail = "MAIL FROM:<" + sender + ">";
      if (offer_.size) mail += " SIZE=" + std::to_string(raw.size());
      if (offer_.eight_bit_mime && has_8bit(raw.view())) mail += " BODY=8BITMIME";
      if (!utf8.empty()) mail += " SMTPUTF8";
      Reply reply = smtp_.command(mail);
      if (!reply.positive()) throw SmtpError("SMTP 服务器拒绝了发件人: " + reply.describe(), reply.code);

      std::vector<std::pair<std::string, SmtpRefusal>> refused;
      std::size_t accepted = 0;
      for (const auto& address : recipients) {
        reply = smtp_.command("RCPT TO:<" + address + ">");
        if (reply.positive()) {
          ++accepted;
          continue;
        }
        // An address listed twice and refused twice is recorded once, with its first reply.
        auto same = [&](const auto& entry) { return entry.first == address; };
        if (std::find_if(refused.begin(), refused.end(), same) == refused.end())
          refused.emplace_back(address, SmtpRefusal{reply.code, reply.text()});
      }
      if (accepted == 0) {
        try {
          // Best effort: the refusals are already known, and a failure here must not replace them.
          smtp_.command("RSET");
        } catch (const Error&) {
        }
        quit();
        std::string detail;
        for (const auto& [address, refusal] : refused)
          detail += (detail.empty() ? "" : "; ") + address + ": " + std::to_string(refusal.code) + " " + refusal.message;
        // The error carries one code, that of the first refusal; the others remain available in
        // refusals().
        const int code = refused.front().second.code;
        throw SmtpError::recipients_refused("SMTP 服务器拒绝了所有收件人: " + detail, code, std::move(refused));
      }

      reply = smtp_.command("DATA");
      if (reply.code != 354) throw SmtpError("SMTP 服务器拒绝了 DATA: " + reply.describe(), reply.code);
      // Set before the first byte is written. From here a broken connection may have left a
      // complete message with the server, so the error must no longer claim that nothing was sent.
      data_started = true;
      std::chrono::milliseconds transfer{};
      {
        // The inner block frees this second copy of the message before the wait for the reply,
        // which can be long.
        const std::string data = smtp_dot_stuff(raw.view());
        // Time for the data at the slowest accepted rate: 3,276,800 bytes at the default 32,768
        // per second give 100 s, so with the 30 s reply budget the write may take 130 s. The max()
        // keeps a rate of 0 from dividing by zero.
        transfer = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::duration<double>(static_cast<double>(data.size()) /
                                          static_cast<double>(std::max<std::size_t>(1, options_.min_transfer_rate))));
        // Replaces the deadline set for the DATA reply, which makes no allowance for the size of
        // the message.
        stream_.set_deadline(std::chrono::steady_clock::now() + options_.reply_budget + transfer);
        stream_.write(data);
      }
      // Servers check the message before they answer: as long again as sending it.
      reply = smtp_.read_reply(transfer);
      // Any reply to the end of the data is definite: a refusal means the
      // message was not taken (only no reply at all leaves it open).
      if (is_temporary_reply(reply.code))
        throw SmtpError::refused_message("SMTP 服务器暂时拒绝了邮件，可稍后重新发送: " + reply.describe(), reply.code);
      if (!reply.positive()) throw SmtpError::refused_message("SMTP 服务器拒绝了邮件: " + reply.describe(), reply.code);
      if (refused.empty())
        result = reply.text();
      else
        result = PartialSmtpDelivery(reply.text(), std::move(refused));
    } catch (const SmtpError& e) {
      if (stop_.stop_requested()) throw CancelledError();
      // Rethrown as it is when the error already says how far things got, which also keeps its
      // refusal list. After the data started, an unparsable reply passes through unmarked: the
      // outcome is open.
      if (data_started || e.before_data() || e.message_refused()) throw;
      // What is left are refusals of MAIL or DATA and unreadable replies before the data; they
      // keep the server's code and gain the before_data mark.
      throw SmtpError::failed_before_data(e.message(), e.code());
    } catch (const Error& e) {
      // The connection failed (no reply, a broken socket): nothing more is said on it.
      abandon();
      if (stop_.stop_requested()) throw CancelledError();
      // Unlike the case below, this is passed on without the mark, so the caller can see that
      // delivery is uncertain.
      if (data_started) throw;
      throw SmtpError::failed_before_data(e.message(), 0);
    }
    // The message is the server's now: a failing QUIT changes nothing.
    if (!stop_.stop_requested()) quit();
    log::get("outbound")->info("SMTP delivery accepted by {}:{} for {} recipient(s)", options_.hostname,
                               options_.port, recipients.size());
    return result;
  }

  void quit() noexcept override {
    // Makes repeated calls harmless: send(), the caller and the destructor may each get here.
    if (closed_) return;
    closed_ = true;
    done_ = true;
    // After a stop the stream is already shut down, so a QUIT could not be answered.
    if (!stop_.stop_requested()) quit_quietly(smtp_);
    stream_.close();
  }

 private:
  // Closes without QUIT and sets both flags, so the destructor's quit() does not talk to a broken
  // connection.
  void abandon() noexcept {
    closed_ = true;
    done_ = true;
    stream_.close();
  }

  // Runs on the thread that requests the stop, while the session's thread may be blocked in the
  // stream. It only shuts the stream down; closing it is left to the session.
  struct Shutdown {
    net::TlsStream* stream;
    void operator()() const noexcept { stream->shutdown(); }
  };
  // Yields 0 for socket and TLS failures, which have no server reply behind them.
  static int code_of(const Error& e) {
    const auto* smtp = dynamic_cast<const SmtpError*>(&e);
    return smtp ? smtp->code() : 0;
  }

  const AccountSmtpOptions& options_;
  std::stop_token stop_;
  net::TlsStream stream_;
  // Must stay declared after stream_: members are destroyed in reverse order, so the callback is
  // unregistered, or waited for, before the stream it points to goes away.
  std::stop_callback<Shutdown> on_stop_;
  Conversation smtp_;
  SmtpOffer offer_;
  // done_ bars another send, closed_ bars another QUIT. They differ after a refused MAIL: the
  // session is used up, yet the connection still deserves a proper ending.
  bool done_ = false;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<SmtpSession> SmtpTransport::open(std::stop_token stop) {
  if (stop.stop_requested()) throw CancelledError();
  return std::make_unique<WholeMessageSession>(*this, std::move(stop));
}

AccountSmtpTransport::AccountSmtpTransport(AccountSmtpOptions options) : options_(std::move(options)) {
  // Called only for its ValueError; the result is dropped and open() works it out again.
  choose_security(options_.security, options_.port);
}

std::unique_ptr<SmtpSession> AccountSmtpTransport::open(std::stop_token stop) {
  const Security security = choose_security(options_.security, options_.port);
  if (stop.stop_requested()) throw CancelledError();
  return std::make_unique<AccountSmtpSession>(options_, security, std::move(stop));
}

SmtpSendResult AccountSmtpTransport::send(const Bytes& raw, const std::string& sender,
                                          const std::vector<std::string>& recipients, std::stop_token stop) {
  // Bad input fails before any connection.
  check_envelope(sender, recipients);
  // The session is a temporary that lives until the end of this statement, so its destructor
  // closes the connection even when send() throws.
  return open(std::move(stop))->send(raw, sender, recipients);
}

}  // namespace brevant::outbound
