/*
 * Gives handlers a request's headers, cookies, parameters and body, and sets response headers. The
 * body is read from its source once, through body(), read_body() or read_multipart(): the first
 * call sets body_consumed_, and only body() keeps the bytes for repeated calls. A streamed body
 * needs set_body_source before any of them, and its bytes are counted against body_limit_, with a
 * 413 HttpError past it. The other helpers locate a part's content inside a stored multipart body
 * and clean upload names and header values.
 */
#include "api/http.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "api/errors.h"

namespace brevant::api {

namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim_header_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const std::string kEmpty;

}  // namespace

// Names differing only in ASCII case are equivalent, since neither sorts before the other. The
// unsigned comparison gives one order whether or not char is signed.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const char x = lower_ascii(a[i]);
    const char y = lower_ascii(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

std::string_view Request::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string_view{} : std::string_view(it->second);
}

bool Request::has_header(std::string_view name) const { return headers.find(name) != headers.end(); }

std::optional<std::string> Request::query_param(std::string_view name) const {
  auto it = query.find(std::string(name));
  if (it == query.end()) return std::nullopt;
  return it->second;
}

const std::string& Request::path_param(std::string_view name) const {
  auto it = path_params.find(std::string(name));
  return it == path_params.end() ? kEmpty : it->second;
}

// Goes through the Cookie headers in turn and returns the first match; names are compared with
// case. For b in the header text a=1; b="x=y" the result is x=y, because the split is at the first
// "=" and one pair of quotes is dropped.
std::optional<std::string> Request::cookie(std::string_view name) const {
  auto [first, last] = headers.equal_range("Cookie");
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      std::string_view pair = trim_header_blanks(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (trim_header_blanks(pair.substr(0, eq)) != name) continue;
      std::string_view value = trim_header_blanks(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

void Request::set_body_source(BodySource source, std::uint64_t content_length, std::uint64_t limit,
                              MultipartSource multipart) {
  source_ = std::move(source);
  multipart_ = std::move(multipart);
  content_length_ = content_length;
  body_limit_ = limit;
}

// Later calls return what the first one stored, or a 400 if it failed, so that a partial body is
// not handed out. The space reserved up front stops at 1 MiB whatever length was declared; the
// string grows further as bytes arrive.
std::string_view Request::body() {
  if (body_consumed_) {
    if (!body_ok_) throw HttpError(400, "request.bodyIncomplete", "请求体未能完整读取");
    return has_body_view_ ? body_view_ : std::string_view(body_);
  }
  body_consumed_ = true;
  if (has_body_view_) {
    // The middleware has checked the declared length against the route's cap.
    if (body_view_.size() > body_limit_) {
      body_ok_ = false;
      throw HttpError(413, "request.tooLarge", "请求体超过限制 (" + std::to_string(body_limit_) + " bytes)",
                      Json{{"limit", body_limit_}});
    }
    return body_view_;
  }
  if (!source_) return body_;
  // The middleware has checked the declared length against the route's cap;
  // the cap is enforced again on the bytes that actually arrive.
  body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(content_length_, 1 << 20)));
  bool too_large = false;
  body_ok_ = source_([&](const char* data, std::size_t n) {
    // Tested before appending, so body_ stays within the limit: with a limit of 4096 and 4000
    // bytes held, 96 more fit and 97 stop the read.
    if (body_.size() + n > body_limit_) {
      too_large = true;
      return false;
    }
    body_.append(data, n);
    return true;
  });
  if (too_large) {
    body_ok_ = false;
    throw HttpError(413, "request.tooLarge", "请求体超过限制 (" + std::to_string(body_limit_) + " bytes)",
                    Json{{"limit", body_limit_}});
  }
  if (!body_ok_) throw HttpError(400, "request.bodyIncomplete", "请求体未能完整读取");
  return body_;
}

// False means the body was already consumed or the source reported failure; without a source the
// answer is true and the sink is not called. The sink may have taken earlier chunks before a 413
// is thrown, so callers must be ready to discard partial work.
bool Request::read_body(const std::function<bool(const char*, std::size_t)>& sink) {
  if (body_consumed_) return false;
  body_consumed_ = true;
  if (!source_) return true;
  std::uint64_t seen = 0;
  bool too_large = false;
  const bool ok = source_([&](const char* data, std::size_t n) {
    seen += n;
    if (seen > body_limit_) {
      too_large = true;
      return false;
    }
    return sink(data, n);
  });
  if (too_large) {
    throw HttpError(413, "request.tooLarge", "请求体超过限制 (" + std::to_string(body_limit_) + " bytes)",
                    Json{{"limit", body_limit_}});
  }
  return ok;
}

int Request::take_spooled_body() {
  if (!take_spool_ || !body_consumed_) return -1;
  return take_spool_();
}

namespace {

// Up to `n` bytes at `offset` (fewer at the end); nothing on a read error.
std::optional<std::string> read_at(int fd, std::uint64_t size, std::uint64_t offset, std::size_t n) {
  if (offset >= size) return std::string();
  std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(n, size - offset)), '\0');
  std::size_t got = 0;
  // pread may return fewer bytes than asked, so it is repeated until the buffer is full, the file
  // ends or an error other than EINTR occurs.
  while (got < out.size()) {
    const ssize_t r = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// The boundary parameter of a multipart Content-Type, as the reader takes it.
std::string multipart_boundary(std::string_view content_type) {
  const std::size_t at = content_type.find("boundary=");
  if (at == std::string_view::npos) return {};
  std::string_view value = content_type.substr(at + 9);
  value = value.substr(0, value.find(';'));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::string(value);
}

}  // namespace

// Walks the parts in order, using the known content sizes to skip from one to the next. With
// boundary X and a body starting "--X", CRLF, "A: b", CRLF, CRLF, the first part's headers begin
// at 5 and its content at 13; with 5 content bytes the delimiter is at 18 and the next part's
// headers at 25. Any mismatch gives nullopt.
std::optional<std::uint64_t> multipart_content_offset(int fd, std::uint64_t size, std::string_view content_type,
                                                      const std::vector<std::uint64_t>& part_sizes,
                                                      std::size_t index) {
  // Part headers and a preamble are short; a body where they are not is not
  // one the reader took either.
  constexpr std::size_t kWindow = 65536;
  const std::string boundary = multipart_boundary(content_type);
  if (boundary.empty() || index >= part_sizes.size()) return std::nullopt;
  const std::string dash = "--" + boundary;
  const auto start = read_at(fd, size, 0, kWindow);
  if (!start) return std::nullopt;
  const std::size_t first = start->find(dash + "\r\n");
  if (first == std::string::npos) return std::nullopt;
  std::uint64_t pos = first + dash.size() + 2;
  for (std::size_t i = 0; i <= index; ++i) {
    // The part's header lines, up to the empty one.
    const auto head = read_at(fd, size, pos, kWindow);
    if (!head) return std::nullopt;
    // A part without headers starts with the empty line itself, 2 bytes long; otherwise the header
    // text and the 4 bytes that close it are skipped.
    std::size_t head_size = 2;
    if (!head->starts_with("\r\n")) {
      const std::size_t end = head->find("\r\n\r\n");
      if (end == std::string::npos) return std::nullopt;
      head_size = end + 4;
    }
    const std::uint64_t content = pos + head_size;
    const std::uint64_t after = content + part_sizes[i];
    const auto delimiter = read_at(fd, size, after, 2 + dash.size());
    // Confirms that the given size fits the stored bytes before the offset is used. The closing
    // delimiter passes too, as the "--" after it is not read.
    if (!delimiter || *delimiter != "\r\n" + dash) return std::nullopt;
    if (i == index) return content;
    pos = after + 2 + dash.size() + 2;  // past the delimiter's line end
  }
  return std::nullopt;
}

bool Request::is_multipart() const {
  std::string type(header("Content-Type"));
  for (char& c : type) c = lower_ascii(c);
  return type.rfind("multipart/form-data", 0) == 0;
}

// The body is marked consumed even when the content type is wrong, so a caller with a choice of
// formats asks is_multipart() first. The limit counts the bytes passed to on_data, and parts
// already delivered may precede a 413.
bool Request::read_multipart(const std::function<bool(const MultipartHeader&)>& on_part,
                             const std::function<bool(const char*, std::size_t)>& on_data) {
  if (body_consumed_) return false;
  body_consumed_ = true;
  if (!multipart_ || !is_multipart()) return false;
  std::uint64_t seen = 0;
  bool too_large = false;
  const bool ok = multipart_(on_part, [&](const char* data, std::size_t n) {
    seen += n;
    if (seen > body_limit_) {
      too_large = true;
      return false;
    }
    return on_data(data, n);
  });
  if (too_large) {
    throw HttpError(413, "request.tooLarge", "请求体超过限制 (" + std::to_string(body_limit_) + " bytes)",
                    Json{{"limit", body_limit_}});
  }
  return ok;
}

namespace {

// The length of the UTF-8 sequence starting with `lead` (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// These invisible characters can change the order in which a name is displayed and so disguise its
// extension. U+202E, for example, is E2 80 AE: b1 is 0x80 and b2 is the last value of the second
// range.
bool bidi_control(std::string_view sequence) {
  // U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069.
  if (sequence == "\xD8\x9C") return true;
  if (sequence.size() != 3 || sequence[0] != '\xE2') return false;
  const auto b1 = static_cast<unsigned char>(sequence[1]);
  const auto b2 = static_cast<unsigned char>(sequence[2]);
  if (b1 == 0x80) return b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE);
  return b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9;
}

// The longest prefix of at most `bytes` that ends at a character.
std::string_view utf8_prefix(std::string_view text, std::size_t bytes) {
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(text[end])), text.size() - end);
    // A character that would cross the limit is left out whole: "aé" cut to 2 bytes gives "a",
    // since é takes 2 bytes itself.
    if (end + n > bytes) break;
    end += n;
  }
  return text.substr(0, end);
}

}  // namespace

// Removes the bidirectional controls first, so they do not count toward the length. An overlong
// name is then cut in its stem, while an extension of up to 16 bytes, dot included, survives: with
// ".pdf" the stem gets the maximum less 4.
std::string clean_upload_filename(std::string_view name) {
  std::string out;
  out.reserve(std::min(name.size(), MAX_UPLOAD_FILENAME_BYTES));
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(name[i])), name.size() - i);
    const std::string_view sequence = name.substr(i, n);
    if (!bidi_control(sequence)) out += sequence;
    i += n;
  }
  if (out.size() <= MAX_UPLOAD_FILENAME_BYTES) return out;
  std::string_view extension;
  if (const std::size_t dot = out.rfind('.'); dot != std::string::npos && out.size() - dot <= 16) {
    extension = std::string_view(out).substr(dot);
  }
  const std::string_view stem = std::string_view(out).substr(0, out.size() - extension.size());
  return std::string(utf8_prefix(stem, MAX_UPLOAD_FILENAME_BYTES - extension.size())) + std::string(extension);
}

// A line break inside a value would end the header early and start another one. Each such
// character becomes one space, so the length is unchanged.
std::string sanitize_header_value(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

void Response::set_header(std::string_view name, std::string_view value) {
  headers.erase(std::string(name));
  headers.emplace(sanitize_header_value(name), sanitize_header_value(value));
}

// Erases nothing, unlike set_header, so values already stored under the name stay.
void Response::add_header(std::string_view name, std::string_view value) {
  headers.emplace(sanitize_header_value(name), sanitize_header_value(value));
}

std::string_view Response::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string_view{} : std::string_view(it->second);
}

bool Response::has_header(std::string_view name) const { return headers.find(name) != headers.end(); }

Response Response::text(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

}  // namespace brevant::api
