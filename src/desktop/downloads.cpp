/*
 * Saves a batch of attachments one at a time: clean the name, create an empty file under a free
 * one, then stream the answer into it. The Fetch is handed in and pushes data through a
 * DownloadSink; service_fetch is the libcurl one, whose C callbacks share a Transfer that also
 * carries errors back out. Destination has no destructor, so copy_stream closes the descriptor
 * once the fetch succeeds, and save_attachments closes it after an earlier failure.
 */
#include "desktop/downloads.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>

#include "desktop/internal/url.h"
#include "desktop/remote.h"
#include "utils/unicode.h"

namespace brevant::desktop {

namespace fs = std::filesystem;

std::string sanitize_filename(std::string_view raw, std::string_view fallback) {
  std::string name(raw);
  if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name = name.substr(slash + 1);
  std::string kept;
  for (char c : name) {
    // Compared as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative,
    // count as below 0x20 and be dropped.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    kept += c;
  }
  kept = unicode::python_trim(kept);
  while (!kept.empty() && (kept.back() == '.' || kept.back() == ' ')) kept.pop_back();
  if (kept.empty() || kept == "." || kept == "..") return std::string(fallback);
  return kept;
}

namespace {

// Stem and suffix: the suffix starts at the last dot that is neither leading
// nor trailing, so ".profile" has none and "archive.tar.gz" has ".gz".
std::pair<std::string, std::string> split_name(const std::string& name) {
  std::size_t begin = name.find_first_not_of('.');
  std::size_t end = name.find_last_not_of('.');
  if (begin == std::string::npos) return {name, ""};
  // Searching back from the last non-dot skips trailing dots. "archive.tar.gz" gives index 11;
  // ".profile" gives 0, which is not past begin (1), so no suffix is split off.
  std::size_t dot = name.rfind('.', end);
  if (dot == std::string::npos || dot <= begin) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

// The caller owns the returned open descriptor. The file already exists, empty, when this returns,
// so a caller whose save fails must also remove it.
Destination unique_destination(const fs::path& directory, const std::string& filename,
                               std::set<std::string>& reserved) {
  auto [stem, suffix] = split_name(filename);
  std::string candidate = filename;
  for (std::uint64_t counter = 1;; ++counter) {
    if (counter > 1) candidate = stem + " " + std::to_string(counter) + suffix;
    std::string folded = unicode::casefold(candidate);
    // Folding keeps apart names that differ only in case: after "A.pdf", "a.pdf" becomes "a 2.pdf"
    // even where the file system would take both.
    if (reserved.contains(folded)) continue;
    fs::path path = directory / candidate;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      // Only a taken name is worth another try; an error such as a missing folder would recur with
      // each counter and the loop would not end.
      if (errno == EEXIST) continue;
      throw_os_error("create " + path.string(), errno);
    }
    reserved.insert(folded);
    return {path, fd};
  }
}

bool is_loopback_url(std::string_view url) {
  auto parsed = detail::parse_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return false;
  return parsed->host == "::1" || parsed->host == "127.0.0.1" || parsed->host == "localhost";
}

namespace {

bool path_matches(std::string_view request_path, std::string cookie_path) {
  if (cookie_path.empty() || cookie_path.front() != '/') cookie_path.insert(0, "/");
  if (request_path == cookie_path) return true;
  while (!cookie_path.empty() && cookie_path.back() == '/') cookie_path.pop_back();
  // The slash limits the match to whole segments: "/app" covers "/app/x" but not "/apple". A
  // cookie path of "/" was stripped to nothing above, so its prefix is "/" again.
  std::string prefix = cookie_path + "/";
  return request_path.starts_with(prefix);
}

}  // namespace

std::string cookie_header_for(const std::vector<Cookie>& cookies, std::string_view host,
                              std::string_view request_path) {
  std::string lower_host = unicode::ascii_lower(host);
  std::string header;
  for (const Cookie& c : cookies) {
    if (c.name.empty()) continue;
    std::string domain = c.domain;
    // With leading dots gone, ".example.com" and "example.com" act alike. A domain left empty
    // matches any host; otherwise the dot added below keeps "notexample.com" from matching
    // "example.com".
    domain.erase(0, domain.find_first_not_of('.'));
    domain = unicode::ascii_lower(domain);
    if (!domain.empty() && lower_host != domain && !lower_host.ends_with("." + domain)) continue;
    if (!path_matches(request_path, c.path.empty() ? "/" : c.path)) continue;
    if (!header.empty()) header += "; ";
    header += c.name + "=" + c.value;
  }
  return header;
}

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  CURL* curl = nullptr;
  DownloadSink* sink = nullptr;
  std::optional<std::uint64_t> total;
  // Makes on_start run once per successful transfer, before the first chunk.
  bool started = false;
  int bad_status = 0;
  std::exception_ptr error;  // raised by the sink
};

long status_of(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  constexpr std::string_view name = "content-length:";
  if (line.size() > name.size() && unicode::ascii_iequals(line.substr(0, name.size()), name)) {
    std::string value(unicode::ascii_trim(line.substr(name.size())));
    // At most 19 digits are accepted: even 9999999999999999999 fits in 64 bits, so stoull cannot
    // throw out of range through libcurl's C frames.
    bool digits = !value.empty() && value.size() < 20 &&
                  value.find_first_not_of("0123456789") == std::string::npos;
    t->total = digits ? std::optional<std::uint64_t>(std::stoull(value)) : std::nullopt;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long status = status_of(t->curl);
  // Checked before the sink sees a byte, so the body of an error answer does not reach the file.
  // Returning 0 for a non-empty chunk makes libcurl abort.
  if (status < 200 || status > 299) {
    t->bad_status = static_cast<int>(status);
    return 0;
  }
  try {
    if (!t->started) {
      t->started = true;
      t->sink->on_start(t->total);
    }
    t->sink->on_data(std::string_view(data, size * count));
  } catch (...) {
    // An exception must not unwind through libcurl's C code, so it is kept here and rethrown once
    // curl_easy_perform has returned.
    t->error = std::current_exception();
    return 0;
  }
  return size * count;
}

}  // namespace

Fetch service_fetch(std::string service_base_url, std::vector<Cookie> cookies, std::chrono::milliseconds timeout) {
  // The closure owns the cookies and the origin, so it can outlive the arguments and serve many
  // URLs; each call makes its own curl handle.
  return [service_origin = url_origin(service_base_url), cookies = std::move(cookies), timeout](
             const std::string& url, DownloadSink& sink) {
    auto parsed = detail::parse_url(url);
    if (!parsed || !is_loopback_url(url)) throw ValueError("refused: not a loopback URL");
    detail::ensure_curl();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw RuntimeError("curl_easy_init failed");
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    // The session cookie belongs to the shell's own service alone: another
    // loopback port may be any local program.
    if (!service_origin.empty() && url_origin(url) == service_origin) {
      std::string cookie = cookie_header_for(cookies, parsed->host, parsed->path);
      // curl_slist_append copies the string, so the temporary may go, but the list itself must
      // live until the transfer ends.
      if (!cookie.empty()) headers.reset(curl_slist_append(nullptr, ("Cookie: " + cookie).c_str()));
    }
    Transfer t;
    t.curl = curl.get();
    t.sink = &sink;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Only the first URL passed the loopback check, and a redirect could lead elsewhere. A 302
    // therefore ends as HttpStatusError(302).
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Overrides proxy settings from the environment, which could otherwise send the request and
    // its cookie through another host.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(CHUNK_SIZE));
    // Limits the whole transfer, body included, not just the wait for an answer.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    CURLcode rc = curl_easy_perform(c);
    // The order matters: when a callback stops the transfer, rc is only a generic write error, so
    // the real cause in t.error or t.bad_status must be looked at first.
    if (t.error) std::rethrow_exception(t.error);
    if (t.bad_status) throw HttpStatusError(t.bad_status);
    if (rc == CURLE_OPERATION_TIMEDOUT) throw TimeoutError(curl_easy_strerror(rc));
    if (rc != CURLE_OK) throw ConnectionError(curl_easy_strerror(rc));
    long status = status_of(c);
    // An error answer with an empty body never reaches on_body, so the status is checked again
    // here.
    if (status < 200 || status > 299) throw HttpStatusError(static_cast<int>(status));
    // A successful empty body also skips on_body; the sink still gets its start call.
    if (!t.started) sink.on_start(t.total);
  };
}

std::string error_text(const std::exception& error) {
  if (auto* status = dynamic_cast<const HttpStatusError*>(&error)) return "HTTP " + std::to_string(status->status());
  std::string message = error.what();
  if (!message.empty()) return message;
  if (auto* e = dynamic_cast<const Error*>(&error)) return e->type_name();
  return "error";
}

namespace {

void write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error("write " + path.string(), errno);
    }
    // write may take only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Streams one answer into `dest`, with progress after each MiB or quarter
// second and once more at the end; returns the bytes written.
std::uint64_t copy_stream(const Fetch& fetch, const std::string& url, Destination& dest,
                          const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& on_progress) {
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0, reported = 0;
  auto last = std::chrono::steady_clock::now();
  DownloadSink sink;
  sink.on_start = [&](std::optional<std::uint64_t> t) { total = t; };
  sink.on_data = [&](std::string_view chunk) {
    write_all(dest.fd, chunk, dest.path);
    received += chunk.size();
    auto now = std::chrono::steady_clock::now();
    // Whichever limit is reached first triggers a report. With fast chunks of 262144 bytes, the
    // fourth brings the difference to 1048576.
    if (received - reported >= PROGRESS_MIN_BYTES || now - last >= PROGRESS_MIN_INTERVAL) {
      on_progress(received, total);
      reported = received;
      last = now;
    }
  };
  fetch(url, sink);
  // Cleared before closing, so that if close or the last progress call throws, the handler in
  // save_attachments does not close the same number again, which might by then belong to another
  // file.
  int fd = std::exchange(dest.fd, -1);
  if (::close(fd) != 0 && errno != EINTR) throw_os_error("close " + dest.path.string(), errno);
  on_progress(received, total);
  return received;
}

}  // namespace

Json save_attachments(const fs::path& directory, const std::vector<SaveItem>& items, const Fetch& fetch,
                      const std::function<void(const Json&)>& on_event, const Json& request_id) {
  // Shared by the whole batch. A name stays reserved even if its item fails, so a later item of
  // the same name gets the next counter.
  std::set<std::string> reserved;
  Json written = Json::array(), failed = Json::array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const SaveItem& item = items[i];
    // Positions count from 0: the third item, if it has no id, is reported as 2.
    Json item_id = item.id.is_null() ? Json(i) : item.id;
    std::string id_text = item_id.is_string() ? item_id.get<std::string>() : item_id.dump();
    std::string filename = sanitize_filename(item.filename, "attachment-" + id_text);
    std::optional<Destination> dest;
    try {
      dest = unique_destination(directory, filename, reserved);
      std::uint64_t bytes = copy_stream(fetch, item.url, *dest, [&](std::uint64_t received, std::optional<std::uint64_t> total) {
        on_event(Json{{"requestId", request_id}, {"event", "progress"}, {"itemId", item_id},
                      {"received", received}, {"total", total ? Json(*total) : Json()}});
      });
      written.push_back(Json{{"itemId", item_id}, {"filename", filename}, {"path", dest->path.string()}, {"bytes", bytes}});
      on_event(Json{{"requestId", request_id}, {"event", "item"}, {"itemId", item_id}, {"ok", true},
                    {"filename", filename}, {"path", dest->path.string()}});
    } catch (const std::exception& e) {
      // dest is empty when creating the file failed, and then there is nothing to close or remove.
      if (dest) {
        if (dest->fd >= 0) ::close(dest->fd);
        ::unlink(dest->path.c_str());  // ours alone: it was created exclusively above
      }
      std::string error = error_text(e);
      failed.push_back(Json{{"itemId", item_id}, {"filename", filename}, {"error", error}});
      on_event(Json{{"requestId", request_id}, {"event", "item"}, {"itemId", item_id}, {"ok", false}, {"error", error}});
    }
  }
  return Json{{"written", written}, {"failed", failed}};
}

}  // namespace brevant::desktop
