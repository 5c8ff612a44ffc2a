#include "api/server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <charconv>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "api/app.h"
#include "api/errors.h"
#include "api/http.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/log.h"
#include "utils/tasks.h"

namespace brevant::api {

namespace {

// The server's connections run on our own worker pool (named threads that
// carry the starter's context) instead of the library's.
class PoolQueue final : public httplib::TaskQueue {
 public:
  explicit PoolQueue(std::size_t threads) : pool_(std::make_unique<tasks::WorkerPool>(threads, "brevant-http")) {}
  void enqueue(std::function<void()> fn) override {
    if (pool_) (void)pool_->submit(std::move(fn));
  }
  void shutdown() override { pool_.reset(); }

 private:
  std::unique_ptr<tasks::WorkerPool> pool_;
};

// The body cap the middleware chose for the request on this thread: the
// pre-routing hook and the handler run on the same worker, one request after
// another.
thread_local std::uint64_t t_body_limit = 0;

// The library compresses an answer with brotli at its fixed top quality
// whenever the client offers it, as every browser does: 100-250 ms for the
// interface's script and about 100 ms for a page of the message list, where
// gzip takes a few milliseconds for nearly the same size. So the library is
// shown gzip alone when the client accepts it, and no coding otherwise.
// The request object is the library's own and not const; its hook only hands
// it over as const.
void offer_gzip_only(const httplib::Request& req) {
  auto& headers = const_cast<httplib::Request&>(req).headers;
  auto it = headers.find("Accept-Encoding");
  if (it == headers.end()) return;
  bool gzip = false;
  std::string_view rest = it->second;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const std::size_t semi = item.find(';');
    std::string name(item.substr(0, semi));
    std::erase_if(name, [](char c) { return c == ' ' || c == '\t'; });
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (name != "gzip") continue;
    // "gzip;q=0" refuses it.
    bool refused = false;
    std::string params(semi == std::string_view::npos ? std::string_view{} : item.substr(semi));
    std::erase_if(params, [](char c) { return c == ' ' || c == '\t'; });
    if (const std::size_t q = params.find(";q="); q != std::string::npos) {
      double weight = 1.0;
      std::from_chars(params.data() + q + 3, params.data() + params.size(), weight);
      refused = weight <= 0.0;
    }
    gzip = gzip || !refused;
  }
  it->second = gzip ? "gzip" : "";
}

const char* reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return status < 500 ? "Bad Request" : "Internal Server Error";
  }
}

Request convert(const httplib::Request& in) {
  Request out;
  out.method = in.method;
  out.path = in.path;
  for (const auto& [name, value] : in.headers) out.headers.emplace(name, value);
  for (const auto& [name, value] : in.params) out.query.emplace(name, value);
  out.client_address = in.remote_addr;
  return out;
}

void write_back(const Response& from, httplib::Response& to) {
  to.status = from.status;
  std::string content_type = from.content_type;
  for (const auto& [name, value] : from.headers) {
    if (name == "Content-Length" || name == "Transfer-Encoding") continue;
    if (CaseInsensitiveLess{}(name, "Content-Type") == CaseInsensitiveLess{}("Content-Type", name)) {
      content_type = sanitize_header_value(value);
      continue;
    }
    to.headers.emplace(name, sanitize_header_value(value));
  }
  if (from.stream) {
    StreamProducer producer = from.stream;
    auto ctx = context::current();
    to.set_chunked_content_provider(content_type, [producer, ctx](std::size_t, httplib::DataSink& sink) {
      context::Scope scope(ctx);
      producer([&sink](std::string_view chunk) {
        if (chunk.empty()) return sink.is_writable();
        return sink.write(chunk.data(), chunk.size());
      });
      sink.done();
      return true;
    });
    return;
  }
  to.set_content(from.body, content_type.c_str());
}

}  // namespace

struct HttpServer::Impl {
  App& app;
  ServerOptions options;
  httplib::Server server;
  // stop() may come before the listening loop runs (a signal at start-up):
  // the library ignores a stop it receives then, so both sides meet here.
  std::mutex state_mutex;
  bool stop_requested = false;
  bool running = false;
  std::atomic<bool> finished{false};

  Impl(App& a, ServerOptions o) : app(a), options(std::move(o)) {
    const std::size_t threads = options.threads;
    server.new_task_queue = [threads] { return new PoolQueue(threads); };
    server.set_payload_max_length(static_cast<std::size_t>(app.largest_body_limit()));
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      offer_gzip_only(req);
      Request head = convert(req);
      std::uint64_t limit = 0;
      std::optional<Response> refusal = app.admit(head, &limit);
      if (refusal) {
        write_back(*refusal, res);
        return httplib::Server::HandlerResponse::Handled;
      }
      t_body_limit = limit;
      return httplib::Server::HandlerResponse::Unhandled;
    });

    auto plain = [this](const httplib::Request& req, httplib::Response& res) {
      Request request = convert(req);
      write_back(app.dispatch(request), res);
    };
    auto streamed = [this](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
      Request request = convert(req);
      std::uint64_t length = 0;
      try {
        length = std::stoull(std::string(request.header("Content-Length")));
      } catch (const std::exception&) {
        length = 0;
      }
      const bool multipart = req.is_multipart_form_data();
      BodySource source = [&reader, multipart](const std::function<bool(const char*, std::size_t)>& sink) {
        if (multipart) {
          // Raw bytes are not available for a multipart body; its parts'
          // contents are handed over one after another.
          return reader([](const httplib::MultipartFormData&) { return true; },
                        [&sink](const char* data, std::size_t n) { return sink(data, n); });
        }
        return reader([&sink](const char* data, std::size_t n) { return sink(data, n); });
      };
      MultipartSource parts = [&reader, multipart](const std::function<bool(const MultipartHeader&)>& on_part,
                                                   const std::function<bool(const char*, std::size_t)>& on_data) {
        if (!multipart) return false;
        return reader(
            [&on_part](const httplib::MultipartFormData& file) {
              return on_part(MultipartHeader{file.name, file.filename, file.content_type});
            },
            [&on_data](const char* data, std::size_t n) { return on_data(data, n); });
      };
      request.set_body_source(std::move(source), length, t_body_limit, std::move(parts));
      write_back(app.dispatch(request), res);
    };
    const std::string any = ".*";
    server.Get(any, plain);
    server.Options(any, plain);
    server.Post(any, plain);
    server.Put(any, plain);
    server.Patch(any, plain);
    server.Delete(any, plain);
    server.Post(any, httplib::Server::HandlerWithContentReader(streamed));
    server.Put(any, httplib::Server::HandlerWithContentReader(streamed));
    server.Patch(any, httplib::Server::HandlerWithContentReader(streamed));
    server.Delete(any, httplib::Server::HandlerWithContentReader(streamed));

    // The library's own refusals (malformed request line, URI too long, an
    // unknown method) come with an empty body: give them the service's form.
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
      if (!res.body.empty() || res.content_provider_) return httplib::Server::HandlerResponse::Unhandled;
      Response r = json_response(Json{{"detail", reason_phrase(res.status)}}, res.status);
      r.set_header("Cache-Control", "no-store");
      add_security_headers(req.path, r);
      const int status = res.status;
      write_back(r, res);
      res.status = status;
      return httplib::Server::HandlerResponse::Handled;
    }));
    server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
      Response r = error_response(error);
      add_security_headers(req.path, r);
      write_back(r, res);
    });
  }
};

HttpServer::HttpServer(App& app, ServerOptions options) : impl_(std::make_unique<Impl>(app, std::move(options))) {}

HttpServer::~HttpServer() { stop(); }

int HttpServer::bind() {
  const std::string& host = impl_->options.host;
  if (impl_->options.port == 0) {
    const int port = impl_->server.bind_to_any_port(host);
    if (port <= 0) throw OSError("无法监听 " + host + "（无可用端口）");
    port_ = port;
  } else {
    if (!impl_->server.bind_to_port(host, impl_->options.port)) {
      throw OSError("无法监听 " + host + ":" + std::to_string(impl_->options.port) + "（端口已被占用或地址不可用）");
    }
    port_ = impl_->options.port;
  }
  return port_;
}

void HttpServer::run() {
  {
    std::lock_guard lock(impl_->state_mutex);
    if (impl_->stop_requested) return;
    impl_->running = true;
  }
  impl_->server.listen_after_bind();
  impl_->finished = true;
}

void HttpServer::stop() {
  if (!impl_) return;
  bool running = false;
  {
    std::lock_guard lock(impl_->state_mutex);
    impl_->stop_requested = true;
    running = impl_->running;
  }
  if (!running) return;
  while (!impl_->server.is_running() && !impl_->finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->server.stop();
}

}  // namespace brevant::api
