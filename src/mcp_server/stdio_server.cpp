#include "mcp_server/stdio_server.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "utils/tasks.h"
#include "utils/unicode.h"

namespace brevant::mcp_server {

using json::Json;

namespace {

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

const char* type_word(ArgType type) {
  switch (type) {
    case ArgType::string: return "string";
    case ArgType::integer: return "integer";
    case ArgType::boolean: return "boolean";
    case ArgType::string_array: return "array";
    case ArgType::object: return "object";
  }
  return "string";
}

// An integer as JSON Schema counts one: a true integer, or a number with no
// fraction (5.0) within int64; 5.5 and 1e300 are not.
std::optional<std::int64_t> schema_integer(const Json& value) {
  if (auto exact = json::strict_int64(value)) return exact;
  if (!value.is_number_float()) return std::nullopt;
  const double v = value.get<double>();
  if (!std::isfinite(v) || std::trunc(v) != v || v < -9223372036854775808.0 || v >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(v);
}

bool has_type(const Json& value, ArgType type) {
  switch (type) {
    case ArgType::string: return value.is_string();
    case ArgType::integer: return schema_integer(value).has_value();
    case ArgType::boolean: return value.is_boolean();
    case ArgType::string_array:
      if (!value.is_array()) return false;
      for (const auto& item : value)
        if (!item.is_string()) return false;
      return true;
    case ArgType::object: return value.is_object();
  }
  return false;
}

// The arguments as the tool body expects them, or the text of what is wrong.
std::optional<Json> checked_arguments(const Tool& tool, const Json& given, std::string& problem) {
  Json out = Json::object();
  for (const auto& arg : tool.args) {
    auto it = given.find(arg.name);
    if (it == given.end()) {
      if (!arg.default_value) {
        problem = "缺少必填参数: " + arg.name;
        return std::nullopt;
      }
      out[arg.name] = *arg.default_value;
      continue;
    }
    if (it->is_null() && arg.nullable) {
      out[arg.name] = nullptr;
      continue;
    }
    if (!has_type(*it, arg.type)) {
      problem = "参数 " + arg.name + " 类型错误，应为 " + type_word(arg.type) + (arg.nullable ? " 或 null" : "");
      return std::nullopt;
    }
    // Tool bodies see integers as integers, whichever way they were written.
    out[arg.name] = arg.type == ArgType::integer ? Json(*schema_integer(*it)) : *it;
  }
  return out;
}

Json text_result(std::string text, bool is_error) {
  Json result = Json::object();
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  result["content"] = Json::array();
  result["content"].push_back(std::move(item));
  if (is_error) result["isError"] = true;
  return result;
}

// State shared between the reading thread and the workers; workers keep it
// alive after the loop has returned.
struct Channel {
  int out_fd;
  std::mutex out_mutex;
  bool closed = false;  // under out_mutex: the loop ended, nothing more is written

  std::mutex calls_mutex;
  std::condition_variable call_ended;  // with calls_mutex: an entry left `calls`
  struct Call {
    std::stop_source stop;
    bool cancelled = false;
  };
  std::map<std::string, Call> calls;  // by the request id's JSON text

  // The agent's end of the output is closed: nothing written could arrive.
  bool output_gone() {
    {
      std::lock_guard lock(out_mutex);
      if (closed) return true;
    }
    pollfd p{out_fd, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }

  void write_line(const Json& message) { write_text(json::dump_compact_ascii(message)); }
  void write_text(std::string line) {
    line += '\n';
    std::lock_guard lock(out_mutex);
    if (closed) return;
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(out_fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed = true;  // the agent is gone; its answers have nowhere to go
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  void close() {
    std::lock_guard lock(out_mutex);
    closed = true;
  }
};

Json response(const Json& id, Json result) { return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

Json error_response(const Json& id, int code, const std::string& message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", message}}}};
}

// The line of a call's answer; one past the line limit becomes the call's
// error naming the limit, so no client ever meets a line it cannot read.
std::string answer_line(const Json& answer, const Json& id, const std::string& tool) {
  std::string line = json::dump_compact_ascii(answer);
  if (line.size() < kMaxAnswerLineBytes) return line;
  return json::dump_compact_ascii(response(
      id, text_result(fmt::format("工具 {} 的结果有 {} 字节，超过单行上限 {} 字节（8 MiB），未发送；请缩小请求范围", tool,
                                  line.size(), kMaxAnswerLineBytes),
                      true)));
}

Json run_tool(const Tool& tool, const Json& arguments, std::stop_token stop) {
  try {
    Json value = tool.call(arguments, stop);
    std::string text = json::dump_stored(value);
    // structuredContent must be an object; an array answer travels as text
    // only, and so does a large one, so that its payload is written once.
    const bool structured = value.is_object() && text.size() <= kStructuredCopyMaxBytes;
    Json result = text_result(std::move(text), false);
    if (structured) result["structuredContent"] = std::move(value);
    return result;
  } catch (const Error& e) {
    return text_result(e.message(), true);
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    return text_result(std::string("工具 ") + tool.name + " 执行失败: " + e.what(), true);
  }
}

class Server {
 public:
  Server(std::vector<Tool> tools, ServerIdentity identity, int out_fd)
      : identity_(std::move(identity)), channel_(std::make_shared<Channel>()) {
    channel_->out_fd = out_fd;
    for (auto& tool : tools) {
      auto shared = std::make_shared<const Tool>(std::move(tool));
      order_.push_back(shared);
      by_name_[shared->name] = shared;
    }
  }

  void handle_line(std::string_view line) {
    if (!unicode::is_valid_utf8(line)) return channel_->write_line(error_response(nullptr, kParseError, "Parse error: not UTF-8"));
    auto parsed = json::parse(line);
    if (!parsed) return channel_->write_line(error_response(nullptr, kParseError, "Parse error"));
    handle_message(*parsed);
  }

  void oversized_line() {
    channel_->write_line(error_response(nullptr, kParseError, "Parse error: line longer than the limit"));
  }

  // End of input: every call already received is answered before the loop
  // returns (an agent that closes its input after its last request still
  // reads the answers). Only once the agent's end of the output is gone too
  // are the calls told to stop, since no answer could reach it.
  void finish() {
    {
      std::unique_lock lock(channel_->calls_mutex);
      bool stopped = false;
      while (!channel_->calls.empty()) {
        if (!stopped && channel_->output_gone()) {
          for (auto& [id, call] : channel_->calls) call.stop.request_stop();
          stopped = true;
        }
        channel_->call_ended.wait_for(lock, std::chrono::milliseconds(250));
      }
    }
    // Each worker has left `calls`; joined, its answer line has been written.
    for (auto& worker : workers_) worker.thread.join();
    workers_.clear();
    channel_->close();
  }

 private:
  void handle_message(const Json& message) {
    // Batches were dropped from the protocol; one object per line only.
    if (!message.is_object()) return channel_->write_line(error_response(nullptr, kInvalidRequest, "Invalid Request"));
    auto id_it = message.find("id");
    bool has_id = id_it != message.end();
    Json id = has_id ? *id_it : Json(nullptr);
    auto method_it = message.find("method");
    bool good_id = !has_id || id.is_string() || json::strict_int64(id).has_value();
    if (!good_id || message.value("jsonrpc", Json()) != "2.0" || method_it == message.end() ||
        !method_it->is_string()) {
      // An answer from the agent (we send no requests) is dropped unread.
      if (method_it == message.end() && has_id && (message.contains("result") || message.contains("error"))) return;
      return channel_->write_line(error_response(good_id ? id : Json(nullptr), kInvalidRequest, "Invalid Request"));
    }
    const std::string method = *method_it;
    Json params = message.value("params", Json::object());
    if (!params.is_object() && !params.is_array()) {
      if (has_id) channel_->write_line(error_response(id, kInvalidRequest, "Invalid Request: params"));
      return;
    }
    bool notification_method = method.rfind("notifications/", 0) == 0;
    if (!has_id) {
      if (method == "notifications/cancelled") cancel(params);
      return;  // other notifications (initialized among them) need nothing
    }
    if (notification_method)
      return channel_->write_line(error_response(id, kInvalidRequest, "Invalid Request: a notification carries no id"));
    if (method == "initialize") return channel_->write_line(response(id, initialize(params)));
    if (method == "ping") return channel_->write_line(response(id, Json::object()));
    if (method == "tools/list") return channel_->write_line(response(id, list_tools()));
    if (method == "tools/call") return call_tool(id, params);
    channel_->write_line(error_response(id, kMethodNotFound, "Method not found: " + method));
  }

  Json initialize(const Json& params) {
    std::string version = kProtocolVersions[std::size(kProtocolVersions) - 1];
    if (params.is_object()) {
      auto it = params.find("protocolVersion");
      if (it != params.end() && it->is_string())
        for (const char* known : kProtocolVersions)
          if (*it == known) version = known;
    }
    Json info = Json{{"name", identity_.name}, {"version", identity_.version}};
    if (!identity_.title.empty()) info["title"] = identity_.title;
    Json result = Json::object();
    result["protocolVersion"] = version;
    result["capabilities"] = Json{{"tools", Json{{"listChanged", false}}}};
    result["serverInfo"] = std::move(info);
    result["instructions"] = identity_.instructions;
    return result;
  }

  Json list_tools() const {
    Json tools = Json::array();
    for (const auto& tool : order_)
      tools.push_back(Json{{"name", tool->name}, {"description", tool->description}, {"inputSchema", input_schema(tool->args)}});
    return Json{{"tools", std::move(tools)}};
  }

  void cancel(const Json& params) {
    if (!params.is_object() || !params.contains("requestId")) return;
    std::lock_guard lock(channel_->calls_mutex);
    auto it = channel_->calls.find(json::dump_compact_ascii(params["requestId"]));
    if (it == channel_->calls.end()) return;
    it->second.cancelled = true;
    it->second.stop.request_stop();
  }

  void call_tool(const Json& id, const Json& params) {
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
      return channel_->write_line(error_response(id, kInvalidParams, "Invalid params: name"));
    const std::string name = params["name"];
    auto tool_it = by_name_.find(name);
    if (tool_it == by_name_.end()) return channel_->write_line(error_response(id, kInvalidParams, "Unknown tool: " + name));
    Json arguments = params.value("arguments", Json::object());
    if (arguments.is_null()) arguments = Json::object();
    if (!arguments.is_object())
      return channel_->write_line(error_response(id, kInvalidParams, "Invalid params: arguments must be an object"));
    // Argument checks answer at once: they need no worker.
    std::string problem;
    auto checked = checked_arguments(*tool_it->second, arguments, problem);
    if (!checked) return channel_->write_line(response(id, text_result(problem, true)));
    arguments = std::move(*checked);
    std::string key = json::dump_compact_ascii(id);
    std::stop_source stop;
    {
      std::lock_guard lock(channel_->calls_mutex);
      if (channel_->calls.count(key))
        return channel_->write_line(error_response(id, kInvalidRequest, "Invalid Request: id already in use"));
      channel_->calls[key].stop = stop;
    }
    reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto channel = channel_;
    auto tool = tool_it->second;
    std::jthread worker = tasks::spawn_thread("mcp-call", [channel, tool, id, key, arguments, stop, done](std::stop_token) {
      std::optional<std::string> answer;
      try {
        answer = answer_line(response(id, run_tool(*tool, arguments, stop.get_token())), id, tool->name);
      } catch (const CancelledError&) {
      } catch (const std::exception& e) {  // only allocation failures reach here
        answer = json::dump_compact_ascii(error_response(id, -32603, std::string("Internal error: ") + e.what()));
      }
      bool cancelled = false;
      {
        std::lock_guard lock(channel->calls_mutex);
        auto it = channel->calls.find(key);
        if (it != channel->calls.end()) {
          cancelled = it->second.cancelled;
          channel->calls.erase(it);
        }
        channel->call_ended.notify_all();
      }
      // A cancelled request gets no answer.
      if (answer && !cancelled) channel->write_text(std::move(*answer));
      done->store(true);
    });
    workers_.push_back({std::move(worker), done});
  }

  // Joins the workers that have ended, so a long session keeps no dead threads.
  void reap() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  ServerIdentity identity_;
  std::shared_ptr<Channel> channel_;
  std::vector<std::shared_ptr<const Tool>> order_;
  std::map<std::string, std::shared_ptr<const Tool>, std::less<>> by_name_;
  std::vector<Worker> workers_;
};

}  // namespace

Json input_schema(const std::vector<ToolArg>& args) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& arg : args) {
    Json property = Json::object();
    if (arg.nullable)
      property["type"] = Json::array({type_word(arg.type), "null"});
    else
      property["type"] = type_word(arg.type);
    if (arg.type == ArgType::string_array) property["items"] = Json{{"type", "string"}};
    if (arg.default_value)
      property["default"] = *arg.default_value;
    else
      required.push_back(arg.name);
    properties[arg.name] = std::move(property);
  }
  Json schema = Json{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

void serve_stdio(int in_fd, int out_fd, std::vector<Tool> tools, ServerIdentity identity) {
  Server server(std::move(tools), std::move(identity), out_fd);
  std::string line;
  bool overflow = false;
  char buffer[65536];
  auto take_line = [&] {
    if (overflow) {
      server.oversized_line();
    } else {
      std::string_view text = line;
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      if (text.find_first_not_of(" \t") != std::string_view::npos) server.handle_line(text);
    }
    line.clear();
    overflow = false;
  };
  for (;;) {
    ssize_t n = ::read(in_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto newline = chunk.find('\n');
      std::string_view piece = chunk.substr(0, newline);
      if (!overflow) {
        if (line.size() + piece.size() > kMaxLineBytes) {
          overflow = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(piece);
        }
      }
      if (newline == std::string_view::npos) break;
      take_line();
      chunk.remove_prefix(newline + 1);
    }
  }
  // A last line without its line break still counts.
  if (overflow || !line.empty()) take_line();
  server.finish();
}

}  // namespace brevant::mcp_server
