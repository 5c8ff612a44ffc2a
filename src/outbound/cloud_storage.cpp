/*
 * Uploads and deletes single files on a WebDAV server or an S3-compatible store, and derives the
 * public base address of their links. The cloud_storage functions read the credentials from the
 * environment, choose the protocol and turn adapter errors into CloudStorageError. Below them, the
 * webdav functions send requests through a WebDavSession, which handles Basic and Digest
 * authentication, while the s3 functions sign each request before sending it. Both paths end in
 * perform, which runs one libcurl transfer and returns the final status and authentication
 * challenges. Cancellation leaves as CancelledError through all these layers.
 */
#include "outbound/cloud_storage.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "utils/crypto.h"
#include "utils/env.h"
#include "utils/unicode.h"
#include "utils/url.h"

namespace brevant::outbound {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- transport

struct TransportFailure {
  // Carries no protocol name, because perform serves both adapters; WebDavSession::send and
  // s3_request catch it and add their own prefix and error type.
  std::string text;
};

// A local file streamed as a request body: reads go straight into curl's
// 1 MiB upload buffer, never more than the size declared up front.
class BodyFile {
 public:
  // Opens the file and fixes its size for the whole upload. A directory can be opened read-only
  // too, so the S_ISREG check is what rejects it.
  explicit BodyFile(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      const int err = errno;
      // The destructor does not run for an object whose constructor throws, so the descriptor has
      // to be closed here.
      if (fd_ >= 0) ::close(fd_);
      throw OSError("无法读取待上传的文件: " + path.string() + ": " + (err ? std::strerror(err) : "不是普通文件"));
    }
    size_ = st.st_size;
  }
  ~BodyFile() { ::close(fd_); }
  // A copy would share the descriptor, and the second destructor would close it again.
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  std::int64_t size() const { return size_; }
  // Makes the same object usable for a second request; perform calls it before each upload.
  void rewind() { offset_ = 0; }

  // The curl read callback, with `self` being the BodyFile. Returning 0 tells curl the body is
  // complete, which happens once `offset_` reaches the declared size; bytes appended to the file
  // later are not sent.
  static std::size_t read(char* out, std::size_t size, std::size_t n, void* self) {
    auto* f = static_cast<BodyFile*>(self);
    const std::int64_t left = f->size_ - f->offset_;
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(size * n)));
    if (want == 0) return 0;
    ssize_t got;
    do {
      // pread takes the position from `offset_` and leaves the descriptor's own position alone, so
      // rewinding or seeking is just an assignment to that field.
      got = ::pread(f->fd_, out, want, f->offset_);
    } while (got < 0 && errno == EINTR);
    // A file that shrank under the upload: abort instead of sending short.
    if (got <= 0) return CURL_READFUNC_ABORT;
    f->offset_ += got;
    return static_cast<std::size_t>(got);
  }

  // Lets curl reposition the body when it must resend it within one transfer, for example after a
  // redirect. An offset equal to the size is valid and means nothing is left to read.
  static int seek(void* self, curl_off_t offset, int origin) {
    auto* f = static_cast<BodyFile*>(self);
    if (origin != SEEK_SET || offset < 0 || offset > f->size_) return CURL_SEEKFUNC_FAIL;
    f->offset_ = offset;
    return CURL_SEEKFUNC_OK;
  }

 private:
  int fd_ = -1;
  std::int64_t size_ = 0;
  std::int64_t offset_ = 0;
};

// One request as perform needs it. The pointers are borrowed and must stay valid until perform
// returns; `basic_user` and `basic_password` are set together or both left null.
struct Exchange {
  std::string method;  // PUT (with body), DELETE, MKCOL
  std::string url;
  std::vector<std::string> headers;
  BodyFile* body = nullptr;
  // Basic credentials, handed to curl (which drops them on a redirect to
  // another host, scheme or port).
  const std::string* basic_user = nullptr;
  const std::string* basic_password = nullptr;
  bool path_as_is = false;
};

// The status is filled in after a completed transfer; a failed one leaves perform by exception, so
// callers do not see the initial 0.
struct Answer {
  long status = 0;
  // WWW-Authenticate values of the final response.
  std::vector<std::string> challenges;
};

// Points into the Answer being built, so that Answer must outlive the transfer.
struct HeaderSink {
  std::vector<std::string>* challenges;
  std::size_t total = 0;
};

// The curl header callback, called once per header line. The data is not null-terminated, hence
// the string_view with an explicit length. Returning anything other than `len` makes curl fail the
// transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* arg) {
  auto* sink = static_cast<HeaderSink*>(arg);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  // Each response of a redirect chain starts again.
  if (line.starts_with("HTTP/")) {
    // Without this reset, challenges from a redirecting server would be mixed with those of the
    // server that finally answered, and Digest could be computed from the wrong nonce.
    sink->challenges->clear();
    sink->total = 0;
  }
  sink->total += len;
  if (sink->total > (1u << 20)) return 0;  // a header block past 1 MiB is no answer
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && unicode::ascii_iequals(line.substr(0, colon), "www-authenticate"))
    sink->challenges->emplace_back(unicode::ascii_trim(line.substr(colon + 1)));
  return len;
}

// Response bodies are not used, but the full count must be reported as consumed, or curl ends the
// transfer with a write error. Without a write callback curl would print the body to standard
// output.
std::size_t discard_body(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// The curl progress callback, which curl also calls while no data moves, so a stop request is
// noticed during a stall. A non-zero result aborts the transfer.
int on_progress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* stop = static_cast<const std::stop_token*>(arg);
  return stop->stop_requested() ? 1 : 0;
}

void global_init_once() {
  // The static initialiser runs once per process, even when several threads arrive together. The
  // result is kept, so after a failed initialisation each later request throws as well.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) throw TransportFailure{curl_easy_strerror(rc)};
}

// Runs one transfer on a fresh curl handle and blocks until it ends. HTTP error codes such as 404
// or 503 come back as a normal Answer; exceptions are for transfers without a complete response
// and for cancellation.
Answer perform(const Exchange& ex, const TransferOptions& options) {
  global_init_once();
  CURL* curl = curl_easy_init();
  if (!curl) throw TransportFailure{"无法创建 HTTP 客户端"};
  curl_slist* list = nullptr;
  for (const auto& h : ex.headers) list = curl_slist_append(list, h.c_str());
  Answer answer;
  HeaderSink sink{&answer.challenges};
  char error[CURL_ERROR_SIZE] = {0};
  // Rounds up to whole seconds, the unit of the low-speed option: 1500 ms gives (1500 + 999) /
  // 1000 = 2. The minimum of 1 matters because 0 would turn the stall check off.
  const long wait_s = std::max<long>(1, static_cast<long>((options.timeout.count() + 999) / 1000));
  curl_easy_setopt(curl, CURLOPT_URL, ex.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // Keeps curl from passing the credentials on to another host when it follows a redirect.
  curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
  // Stops curl from using signals for its time-outs, which is required when transfers run in
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Limits the connection phase alone. No total time limit is set, so a large upload may take as
  // long as it needs while bytes keep moving.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // Stalled for the whole time-out: no byte moved either way.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, wait_s);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  // curl calls the progress callback only when this option is 0; without this line a stop request
  // would go unnoticed.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &options.stop);
  if (ex.path_as_is) curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  if (ex.body) {
    // After a 401 the same body is sent again by a second perform call, and the first may have
    // read part of it.
    ex.body->rewind();
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    // Declared up front: a Content-Length body, never chunked.
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(ex.body->size()));
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(CLOUD_CHUNK_BYTES));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, BodyFile::read);
    curl_easy_setopt(curl, CURLOPT_READDATA, ex.body);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, BodyFile::seek);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, ex.body);
    // CURLOPT_UPLOAD already makes the request a PUT, so the method name is overridden only for
    // other methods with a body.
    if (ex.method != "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
  }
  // Requests that carry their own Authorization header, for Digest or S3, leave `basic_user` null,
  // so curl adds no credentials of its own.
  if (ex.basic_user) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(curl, CURLOPT_USERNAME, ex.basic_user->c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, ex.basic_password->c_str());
  }
  // curl keeps the pointer and does not copy the list, so it may be freed only after the transfer.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  // The read callback's abort for a shrunken file produces the same curl code as the progress
  // callback's. The stop token tells them apart: without a stop request the abort is reported as a
  // transport failure.
  if (rc == CURLE_ABORTED_BY_CALLBACK && options.stop.stop_requested()) throw CancelledError();
  // curl does not fill the error buffer for each failure, so the general text of the code serves
  // as the fallback.
  if (rc != CURLE_OK) throw TransportFailure{error[0] ? std::string(error) : std::string(curl_easy_strerror(rc))};
  return answer;
}

// ---------------------------------------------------------------- digest

std::string digest_hex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) throw TransportFailure{"摘要计算失败"};
  return crypto::to_hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

struct Challenge {
  std::string scheme;  // lower case
  std::vector<std::pair<std::string, std::string>> params;  // names lower case
  // Expects `name` in lower case and returns the first match. An absent parameter and an empty one
  // both give "", so a caller that must distinguish them has to look at `params` itself.
  std::string param(std::string_view name) const {
    for (const auto& [k, v] : params)
      if (k == name) return v;
    return "";
  }
};

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Every challenge of the WWW-Authenticate values: "Basic realm=x, Digest
// realm=y, nonce=z" holds two.
std::vector<Challenge> parse_challenges(const std::vector<std::string>& values) {
  std::vector<Challenge> out;
  for (const std::string& v : values) {
    std::size_t i = 0;
    auto skip = [&] {
      while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ',')) ++i;
    };
    while (true) {
      skip();
      if (i >= v.size()) break;
      std::size_t start = i;
      while (i < v.size() && is_token_char(v[i])) ++i;
      if (i == start) break;  // unreadable: stop with what we have
      std::string token = unicode::ascii_lower(std::string_view(v).substr(start, i - start));
      std::size_t j = i;
      while (j < v.size() && (v[j] == ' ' || v[j] == '\t')) ++j;
      // Whitespace is allowed before "=", so `j` looks ahead while `i` stays at the end of the
      // token, where scanning resumes if this was a scheme.
      if (j < v.size() && v[j] == '=' && !out.empty()) {
        i = j + 1;
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
        std::string value;
        if (i < v.size() && v[i] == '"') {
          ++i;
          while (i < v.size() && v[i] != '"') {
            // A backslash inside quotes makes the next character literal, so an escaped quote does
            // not end the value.
            if (v[i] == '\\' && i + 1 < v.size()) ++i;
            value += v[i++];
          }
          // Steps over the closing quote. For an unterminated value this moves past the end, which
          // the size checks tolerate.
          ++i;
        } else {
          while (i < v.size() && v[i] != ',' && v[i] != ' ' && v[i] != '\t') value += v[i++];
        }
        out.back().params.emplace_back(token, value);
      } else {
        out.push_back(Challenge{token, {}});
      }
    }
  }
  return out;
}

// Writes a quoted string for the header: a"b becomes "a\"b". The hashes are computed over the
// unescaped values, so this belongs to header output alone.
std::string quote_param(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The request target of a URL: its path and query.
std::string request_target(std::string_view url) {
  const auto scheme_end = url.find("://");
  const auto path = url.find('/', scheme_end == std::string_view::npos ? 0 : scheme_end + 3);
  if (path == std::string_view::npos) return "/";
  std::string_view rest = url.substr(path);
  rest = rest.substr(0, rest.find('#'));
  return std::string(rest);
}

// Answers a Digest challenge (MD5 or SHA-256, plain or -sess; qop auth or
// none). None when no challenge can be answered.
class DigestAuth {
 public:
  // Takes the first Digest challenge, in server order, that can be answered. One with an
  // unsupported algorithm is skipped, so a server offering several can still be served by a later
  // one.
  static std::optional<DigestAuth> from(const std::vector<std::string>& www_authenticate) {
    for (const Challenge& c : parse_challenges(www_authenticate)) {
      if (c.scheme != "digest" || c.param("nonce").empty()) continue;
      const std::string alg = unicode::ascii_lower(c.param("algorithm").empty() ? "md5" : c.param("algorithm"));
      const bool sess = alg.ends_with("-sess");
      // Drops the five characters of "-sess": "sha-256-sess" becomes "sha-256". A missing
      // algorithm means MD5.
      const std::string base = sess ? alg.substr(0, alg.size() - 5) : alg;
      const EVP_MD* md = base == "md5" ? EVP_md5() : base == "sha-256" ? EVP_sha256() : nullptr;
      if (!md) continue;
      std::string qop = unicode::ascii_lower(c.param("qop"));
      bool has_auth = false;
      if (!qop.empty()) {
        // Compares whole list items, so "auth-int" does not count as "auth". For "auth,auth-int"
        // the items start at 0 and 5, then `pos` becomes 14 and the loop ends.
        for (std::size_t pos = 0; pos <= qop.size();) {
          auto comma = qop.find(',', pos);
          if (comma == std::string::npos) comma = qop.size();
          if (unicode::ascii_trim(std::string_view(qop).substr(pos, comma - pos)) == "auth") has_auth = true;
          pos = comma + 1;
        }
        // Only auth-int offered: that would hash the whole body first.
        if (!has_auth) continue;
      }
      DigestAuth d;
      d.md_ = md;
      // Kept in the server's own spelling because header echoes it; when the server named no
      // algorithm, none is sent back.
      d.algorithm_ = c.param("algorithm");
      d.sess_ = sess;
      d.realm_ = c.param("realm");
      d.nonce_ = c.param("nonce");
      d.opaque_ = c.param("opaque");
      d.qop_auth_ = has_auth;
      d.has_opaque_ = false;
      // An opaque parameter that is present but empty must still be returned, and param cannot
      // tell that from an absent one.
      for (const auto& [k, v] : c.params)
        if (k == "opaque") d.has_opaque_ = true;
      return d;
    }
    return std::nullopt;
  }

  // Builds the complete Authorization line for one request. The response covers the method and the
  // target, so a header cannot be reused for another request, and each call also draws a new
  // client nonce.
  std::string header(const std::string& method, const std::string& url, const std::string& user,
                     const std::string& password) {
    const std::string uri = request_target(url);
    const std::string cnonce = crypto::to_hex(crypto::random_bytes(16));
    // The count belongs to the current nonce and must rise with each use: the first request sends
    // "00000001", the second "00000002". A new challenge creates a new DigestAuth, which starts
    // again from zero.
    ++count_;
    // Eight hex digits and the terminating null.
    char nc[9];
    std::snprintf(nc, sizeof nc, "%08x", count_);
    // HA1 covers the credentials and HA2 the method and target; the response joins both with the
    // nonce. With qop auth, the count and the client nonce are hashed too, so the header has to
    // repeat exactly these values.
    std::string ha1 = digest_hex(md_, user + ":" + realm_ + ":" + password);
    if (sess_) ha1 = digest_hex(md_, ha1 + ":" + nonce_ + ":" + cnonce);
    const std::string ha2 = digest_hex(md_, method + ":" + uri);
    const std::string response = qop_auth_ ? digest_hex(md_, ha1 + ":" + nonce_ + ":" + nc + ":" + cnonce + ":auth:" + ha2)
                                           : digest_hex(md_, ha1 + ":" + nonce_ + ":" + ha2);
    std::string h = "Authorization: Digest username=" + quote_param(user) + ", realm=" + quote_param(realm_) +
                    ", nonce=" + quote_param(nonce_) + ", uri=" + quote_param(uri) + ", response=\"" + response + "\"";
    if (!algorithm_.empty()) h += ", algorithm=" + algorithm_;
    if (has_opaque_) h += ", opaque=" + quote_param(opaque_);
    if (qop_auth_) h += std::string(", qop=auth, nc=") + nc + ", cnonce=\"" + cnonce + "\"";
    return h;
  }

 private:
  const EVP_MD* md_ = nullptr;
  std::string algorithm_, realm_, nonce_, opaque_;
  bool sess_ = false, qop_auth_ = false, has_opaque_ = false;
  unsigned count_ = 0;
};

// ---------------------------------------------------------------- WebDAV

// One call's requests: Basic first; once the server asked for Digest, the
// rest of the call answers its latest challenge directly. A 401 carrying a
// Digest challenge is answered exactly once more per request.
class WebDavSession {
 public:
  // Stores references, so the user name, the password and the options must outlive the session.
  WebDavSession(const std::string& user, const std::string& password, const TransferOptions& options)
      : user_(user), password_(password), options_(options) {}

  // Returns the final status, whatever it is, and leaves judging it to the caller. A 401 without a
  // usable Digest challenge is returned as it is.
  long request(const std::string& method, const std::string& url, BodyFile* body,
               std::vector<std::string> headers = {}) {
    Answer a = send(method, url, body, headers);
    if (a.status == 401) {
      bool digest_asked = false;
      for (const auto& c : a.challenges)
        if (unicode::ascii_lower(c).find("digest") != std::string::npos) digest_asked = true;
      if (digest_asked) {
        if (auto d = DigestAuth::from(a.challenges)) {
          // Replaces any earlier challenge, so a server that lets its nonce expire in mid-call
          // gets an answer to the new one. Later requests of the session start from this state.
          digest_ = std::move(d);
          a = send(method, url, body, headers);
        }
      }
    }
    return a.status;
  }

 private:
  // Takes `headers` by value because the Digest line is appended to them; the retry in request
  // must start from the caller's list without the old Authorization line.
  Answer send(const std::string& method, const std::string& url, BodyFile* body, std::vector<std::string> headers) {
    Exchange ex;
    ex.method = method;
    ex.url = url;
    ex.body = body;
    // Basic and Digest exclude each other here, so once a Digest challenge has been accepted, the
    // password is no longer sent itself.
    if (digest_) {
      headers.push_back(digest_->header(method, url, user_, password_));
    } else {
      ex.basic_user = &user_;
      ex.basic_password = &password_;
    }
    ex.headers = std::move(headers);
    try {
      return perform(ex, options_);
    } catch (const TransportFailure& f) {
      throw WebDavError("WebDAV 连接失败: " + f.text, std::nullopt);
    }
  }

  const std::string& user_;
  const std::string& password_;
  const TransferOptions& options_;
  std::optional<DigestAuth> digest_;
};

// Gives the public functions a uniform set of errors: the program's own errors and cancellation
// pass through unchanged, while other standard exceptions become the adapter's error without an
// HTTP status. The return type follows the callable, so it serves void, bool and string results.
template <class F>
auto adapter_boundary(F&& f, const char* transport_prefix, bool s3) -> decltype(f()) {
  try {
    return f();
  } catch (const Error&) {
    throw;
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    // bad_alloc and kin while talking to a peer: a transport failure.
    if (s3) throw S3Error(std::string(transport_prefix) + e.what(), std::nullopt);
    throw WebDavError(std::string(transport_prefix) + e.what(), std::nullopt);
  }
}

// ---------------------------------------------------------------- S3

struct UrlParts {
  std::string scheme;
  std::string authority;  // host[:port], without user information
  std::string path;       // from the first "/" after the authority, without query
};

UrlParts split_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) throw ValueError("S3 端点不是有效的 URL: " + std::string(url));
  UrlParts p;
  p.scheme = unicode::ascii_lower(url.substr(0, sep));
  if (p.scheme != "http" && p.scheme != "https") throw ValueError("S3 端点不是有效的 URL: " + std::string(url));
  std::string_view rest = url.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // Searches from the right, since the user information may itself contain "@". The authority
  // becomes the signed Host value, which must not include that part.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) throw ValueError("S3 端点不是有效的 URL: " + std::string(url));
  p.authority = std::string(authority);
  if (end != std::string_view::npos && rest[end] == '/') {
    std::string_view path = rest.substr(end);
    p.path = std::string(path.substr(0, path.find_first_of("?#")));
  }
  return p;
}

// Removes surrounding whitespace and all trailing slashes, so object_url can add exactly one. An
// endpoint of slashes alone becomes empty, which split_url then rejects.
std::string trimmed_base(std::string_view endpoint) {
  std::string base = unicode::trim(endpoint);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string amz_timestamp(UtcTime now) { return format_basic_utc(now); }

long s3_request(const std::string& method, const std::string& url, std::string_view region,
                const std::string& access_key, const std::string& secret_key, BodyFile* body,
                const TransferOptions& options) {
  // The signature contains the time, so it is made afresh for each request; a clock given in the
  // options replaces the system clock.
  const Clock& clock = options.clock ? *options.clock : SystemClock::instance();
  const s3::SignedHeaders signed_headers =
      s3::sign_request(method, url, region, access_key, secret_key, clock.now());
  Exchange ex;
  ex.method = method;
  ex.url = url;
  ex.body = body;
  ex.path_as_is = true;  // the path on the wire is the one signed
  // Host is sent explicitly so that it matches the signed text, port included. A difference in any
  // of the signed headers makes the server refuse the signature.
  ex.headers = {"Host: " + signed_headers.host, "x-amz-content-sha256: " + signed_headers.content_sha256,
                "x-amz-date: " + signed_headers.amz_date, "Authorization: " + signed_headers.authorization};
  try {
    return perform(ex, options).status;
  } catch (const TransportFailure& f) {
    throw S3Error("S3 连接失败: " + f.text, std::nullopt);
  }
}

// Must be called from inside a catch handler, because the bare throw needs a current exception.
// The original error stays attached as the nested exception, and cancellation passes through
// unwrapped.
[[noreturn]] void rethrow_as_storage_error() {
  try {
    throw;
  } catch (const CancelledError&) {
    throw;
  } catch (const Error& e) {
    std::throw_with_nested(CloudStorageError(e.message()));
  } catch (const std::exception& e) {
    std::throw_with_nested(CloudStorageError(e.what()));
  }
}

// Treats an unset variable like an empty one; callers test for empty.
std::string credential(const std::string& variable) { return env::get(variable).value_or(""); }

}  // namespace

// ---------------------------------------------------------------- public API

std::string webdav::join_url(std::string_view base_url, std::string_view remote_path) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  while (!remote_path.empty() && remote_path.front() == '/') remote_path.remove_prefix(1);
  return base + "/" + std::string(remote_path);
}

// Opens the local file before the first request, so an unreadable file leaves no folders behind on
// the server.
void webdav::put_file(std::string_view base_url, const std::string& username, const std::string& password,
                      std::string_view remote_path, const fs::path& local_file, TransferOptions options) {
  adapter_boundary(
      [&] {
        BodyFile body(local_file);
        WebDavSession session(username, password, options);
        std::string base(base_url);
        while (!base.empty() && base.back() == '/') base.pop_back();
        std::string_view path = remote_path;
        while (!path.empty() && path.front() == '/') path.remove_prefix(1);
        // Ancestor collections (a month folder) are made top-down first:
        // WebDAV answers 409 to a PUT whose parent is missing. 405 means the
        // collection exists; any other answer is left to the PUT to judge.
        for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
          if (slash == 0 || path[slash - 1] == '/') continue;
          // The status is ignored, but a connection failure still throws and ends the upload. A
          // Digest challenge met here is remembered, so the PUT can start with Digest and need not
          // send the file twice.
          session.request("MKCOL", base + "/" + std::string(path.substr(0, slash + 1)), nullptr);
        }
        const long status = session.request("PUT", base + "/" + std::string(path), &body, {"Overwrite: T"});
        if (status >= 400) throw WebDavError("WebDAV 上传失败: HTTP " + std::to_string(status), status);
      },
      "WebDAV 连接失败: ", false);
}

// Returns false when the file was already gone, so repeating a deletion is not an error.
bool webdav::delete_remote(std::string_view base_url, const std::string& username, const std::string& password,
                           std::string_view remote_path, TransferOptions options) {
  return adapter_boundary(
      [&] {
        WebDavSession session(username, password, options);
        const long status = session.request("DELETE", join_url(base_url, remote_path), nullptr);
        if (status == 404) return false;
        if (status >= 400) throw WebDavError("WebDAV 删除失败: HTTP " + std::to_string(status), status);
        return true;
      },
      "WebDAV 连接失败: ", false);
}

// Keeps "/" as it is, so a key with folders stays a path. The signature is computed over the
// encoded path, so it must not be encoded a second time.
std::string s3::percent_encode(std::string_view text) { return url::percent_encode(text, "-._~/"); }

std::string s3::object_url(std::string_view endpoint, std::string_view bucket, std::string_view key, bool path_style) {
  const std::string base = trimmed_base(endpoint);
  const UrlParts parts = split_url(base);
  if (path_style) return base + "/" + percent_encode(bucket) + "/" + percent_encode(key);
  return parts.scheme + "://" + percent_encode(bucket) + "." + parts.authority + "/" + percent_encode(key);
}

// Computes an AWS Signature Version 4. The canonical request is hashed, the hash is signed with a
// key derived for the day, region and service, and the caller must send the returned values
// unchanged.
s3::SignedHeaders s3::sign_request(std::string_view method, const std::string& url, std::string_view region,
                                   std::string_view access_key, std::string_view secret_key, UtcTime now) {
  const UrlParts parts = split_url(url);
  SignedHeaders h;
  h.host = parts.authority;
  h.amz_date = amz_timestamp(now);
  // S3 accepts this fixed marker in place of a body hash, so the file need not be read once for
  // hashing and again for sending.
  h.content_sha256 = "UNSIGNED-PAYLOAD";
  // The first eight characters are the day, YYYYMMDD, which the scope and the key derivation must
  // share.
  const std::string date = h.amz_date.substr(0, 8);
  const std::string scope = date + "/" + std::string(region) + "/s3/aws4_request";
  const std::string signed_names = "host;x-amz-content-sha256;x-amz-date";
  // The order of these lines is part of the signature: method, path, query, headers sorted by
  // name, an empty line, the header names and the payload marker. The query line is empty because
  // object_url produces no query.
  const std::string canonical = std::string(method) + "\n" + (parts.path.empty() ? "/" : parts.path) + "\n" +
                                "\n" + "host:" + h.host + "\n" + "x-amz-content-sha256:" + h.content_sha256 +
                                "\n" + "x-amz-date:" + h.amz_date + "\n" + "\n" + signed_names + "\n" +
                                h.content_sha256;
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + h.amz_date + "\n" + scope + "\n" + crypto::sha256_hex(canonical);
  // Each step uses the previous result as its key, in the fixed order of day, region, service and
  // terminator; the server repeats the same chain.
  std::string key = crypto::hmac_sha256("AWS4" + std::string(secret_key), date);
  key = crypto::hmac_sha256(key, region);
  key = crypto::hmac_sha256(key, "s3");
  key = crypto::hmac_sha256(key, "aws4_request");
  const std::string signature = crypto::to_hex(crypto::hmac_sha256(key, to_sign));
  h.authorization = "AWS4-HMAC-SHA256 Credential=" + std::string(access_key) + "/" + scope +
                    ", SignedHeaders=" + signed_names + ", Signature=" + signature;
  return h;
}

// Builds the URL first, so an invalid endpoint is reported before the local file is opened.
// Returns the address of the object, without any signature.
std::string s3::put_object(std::string_view endpoint, std::string_view bucket, std::string_view region,
                           const std::string& access_key, const std::string& secret_key, std::string_view key,
                           const fs::path& local_file, bool path_style, TransferOptions options) {
  return adapter_boundary(
      [&] {
        const std::string url = object_url(endpoint, bucket, key, path_style);
        BodyFile body(local_file);
        const long status = s3_request("PUT", url, region, access_key, secret_key, &body, options);
        if (status >= 400) throw S3Error("S3 上传失败: HTTP " + std::to_string(status), status);
        return url;
      },
      "S3 连接失败: ", true);
}

bool s3::delete_object(std::string_view endpoint, std::string_view bucket, std::string_view region,
                       const std::string& access_key, const std::string& secret_key, std::string_view key,
                       bool path_style, TransferOptions options) {
  return adapter_boundary(
      [&] {
        const std::string url = object_url(endpoint, bucket, key, path_style);
        const long status = s3_request("DELETE", url, region, access_key, secret_key, nullptr, options);
        if (status == 404) return false;
        if (status >= 400) throw S3Error("S3 删除失败: HTTP " + std::to_string(status), status);
        return true;
      },
      "S3 连接失败: ", true);
}

namespace {
constexpr const char* kS3Missing = "S3 凭据未配置（请在 ~/.brevant/.env 设置访问密钥）";
constexpr const char* kWebDavMissing = "云附件凭据未配置（请在 ~/.brevant/.env 设置用户名与应用密码）";
}  // namespace

// Checks only that both variables of the selected protocol have a value, without contacting the
// server. Any protocol other than "s3" is treated as WebDAV, as in the transfer functions.
bool cloud_storage::missing_credentials(const config::CloudAttachmentConfig& group) {
  if (group.protocol == "s3")
    return credential(group.s3_access_key_env).empty() || credential(group.s3_secret_key_env).empty();
  return credential(group.webdav_username_env).empty() || credential(group.webdav_password_env).empty();
}

void cloud_storage::put_file(const config::CloudAttachmentConfig& group, std::string_view remote_path,
                             const fs::path& local_file, TransferOptions options) {
  try {
    if (group.protocol == "s3") {
      const std::string access = credential(group.s3_access_key_env);
      const std::string secret = credential(group.s3_secret_key_env);
      if (access.empty() || secret.empty()) throw CloudStorageError(kS3Missing);
      s3::put_object(group.s3_endpoint, group.s3_bucket, group.s3_region, access, secret, remote_path, local_file,
                     group.s3_path_style, options);
      return;
    }
    const std::string user = credential(group.webdav_username_env);
    const std::string password = credential(group.webdav_password_env);
    if (user.empty() || password.empty()) throw CloudStorageError(kWebDavMissing);
    // Trimmed here because the webdav functions strip slashes but not whitespace; for S3,
    // trimmed_base does both.
    webdav::put_file(unicode::trim(group.webdav_url), user, password, remote_path, local_file, options);
  } catch (const CloudStorageError&) {
    throw;
  } catch (...) {
    rethrow_as_storage_error();
  }
}

bool cloud_storage::delete_file(const config::CloudAttachmentConfig& group, std::string_view remote_path,
                                TransferOptions options) {
  try {
    if (group.protocol == "s3") {
      const std::string access = credential(group.s3_access_key_env);
      const std::string secret = credential(group.s3_secret_key_env);
      if (access.empty() || secret.empty()) throw CloudStorageError(kS3Missing);
      // The result keeps the adapters' meaning: true after a deletion, false when the server
      // answered 404.
      return s3::delete_object(group.s3_endpoint, group.s3_bucket, group.s3_region, access, secret, remote_path,
                               group.s3_path_style, options);
    }
    const std::string user = credential(group.webdav_username_env);
    const std::string password = credential(group.webdav_password_env);
    if (user.empty() || password.empty()) throw CloudStorageError(kWebDavMissing);
    return webdav::delete_remote(unicode::trim(group.webdav_url), user, password, remote_path, options);
  } catch (const CloudStorageError&) {
    throw;
  } catch (...) {
    rethrow_as_storage_error();
  }
}

// Prefers the configured link address, then the S3 bucket address, then the WebDAV address. If all
// are blank the result is empty.
std::string cloud_storage::public_base(const config::CloudAttachmentConfig& group) {
  // Links are the base, "/" and the path: whichever base applies loses its
  // trailing "/" so that no link carries a double slash.
  std::string url = unicode::trim(group.link_base_url);
  if (url.empty()) {
    // A blank endpoint or bucket falls back to the WebDAV address instead of letting split_url
    // throw. An endpoint that is filled in but malformed still throws ValueError from here.
    const bool s3 = group.protocol == "s3" && !unicode::trim(group.s3_endpoint).empty() &&
                    !unicode::trim(group.s3_bucket).empty();
    url = s3 ? s3::object_url(group.s3_endpoint, group.s3_bucket, "", group.s3_path_style)
             : unicode::trim(group.webdav_url);
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace brevant::outbound
