/*
 * Turns the callback-style calls of a notification centre into calls that wait a bounded time and
 * return a plain result. CentreBridge opens the centre once; its status, posting and removal paths
 * each hand a Completion's handler to the centre and then wait on it. Clicks travel the other way:
 * the centre calls the Delegate, which calls on_click, which decodes the artifact and account and
 * passes them to the registered handler. One mutex is shared by the cached availability, the
 * delegate and the click handler. The code ends with a centre that cannot be opened, the process's
 * shared bridge and a self-test that asks for permission before posting.
 */
#include "core/notifiers/macos_native.h"

#include <charconv>
#include <condition_variable>
#include <exception>
#include <ostream>

#include "utils/crypto.h"
#include "utils/log.h"
#include "utils/unicode.h"

namespace brevant::notifiers {

namespace {

using namespace std::chrono_literals;
using Centre = NotificationCentre;

std::shared_ptr<spdlog::logger> logger() { return log::get("notifiers.macos"); }

// A completion turned into a bounded wait. The state is shared with the
// handler, so an answer that arrives after the wait gave up lands harmlessly.
template <class T>
class Completion {
 public:
  std::function<void(T)> handler() const {
    // The first answer wins. A later one, such as an exception reported after the callback already
    // ran, changes nothing.
    return [state = state_](T value) {
      std::lock_guard lock(state->mutex);
      if (!state->value) state->value = std::move(value);
      state->ready.notify_all();
    };
  }
  std::optional<T> wait(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // The predicate covers spurious wake-ups and an answer that came before the wait began, as
    // when the centre calls back on the calling thread.
    state_->ready.wait_for(lock, timeout, [&] { return state_->value.has_value(); });
    return state_->value;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Joins the two arguments of the add callback, since a Completion carries a single value.
struct AddAnswer {
  Centre::Added added;
  std::string error;
};

// Main-thread work is queued on the run loop; where that is impossible it runs here.
void on_main_or_here(Centre& centre, bool direct, std::function<void()> work) {
  // The work is handed over as a copy, so it is still whole when queueing is refused and it has to
  // run here.
  if (direct || !centre.run_on_main_thread(work)) work();
}

std::optional<std::int64_t> decimal(std::string_view text) {
  text = unicode::ascii_trim(text);
  // from_chars takes a minus sign but no plus, so a leading plus is removed first: "+42" gives 42.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // pointer is checked too. "42x" gives none rather than 42, and 9223372036854775808 gives none
  // because it overflows 64 bits.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

class CentreBridge::Delegate final : public CentreDelegate {
 public:
  explicit Delegate(CentreBridge& bridge) : bridge_(bridge) {}
  unsigned will_present() override { return Centre::kPresentBanner | Centre::kPresentSound; }
  void did_receive(const ClickedNotification& clicked, const std::function<void()>& completion) override {
    try {
      bridge_.on_click(clicked);
    } catch (...) {
      // on_click logs its own failures; nothing may stop the completion.
    }
    completion();
  }

 private:
  CentreBridge& bridge_;
};

CentreBridge::CentreBridge(std::shared_ptr<NotificationCentre> centre) : centre_(std::move(centre)) {}

CentreBridge::~CentreBridge() {
  // The centre holds a bare pointer to the delegate, so it is cleared before the members are
  // destroyed. A delegate exists only if install_delegate got past the availability check.
  if (delegate_ && available_.value_or(false)) centre_->set_delegate(nullptr);
}

bool CentreBridge::available() {
  // The lock stays held across open, so concurrent first callers share one attempt. The mutex is
  // not recursive: a method that locks it must call available() before doing so, as
  // install_delegate does.
  std::lock_guard lock(mutex_);
  if (!available_) {
    bool opened = false;
    try {
      opened = centre_->open();
    } catch (const std::exception&) {
      opened = false;
    }
    // A failed or throwing open is remembered as false as well and is not tried again.
    available_ = opened;
    if (!opened) logger()->debug("原生通知不可用，调用方将回退 osascript");
  }
  return *available_;
}

std::optional<std::string> CentreBridge::authorization_status(std::chrono::milliseconds timeout) {
  if (!available()) return std::nullopt;
  try {
    Completion<Centre::Authorization> answer;
    centre_->notification_settings(answer.handler());
    auto status = answer.wait(timeout);
    if (!status) return std::nullopt;
    switch (*status) {
      case Centre::Authorization::not_determined: return "not_determined";
      case Centre::Authorization::denied: return "denied";
      case Centre::Authorization::provisional: return "provisional";
      case Centre::Authorization::authorized:
      // A permission state without a name here counts as authorized, so posting is still attempted
      // and the centre can answer not_allowed itself.
      case Centre::Authorization::other: return "authorized";
    }
    return "authorized";
  } catch (const std::exception& e) {
    logger()->warn("读取通知授权状态失败: {}", e.what());
    return std::nullopt;
  }
}

void CentreBridge::request_authorization_async() {
  if (!available()) return;
  try {
    // The answer is only logged; a caller learns the outcome by asking authorization_status again.
    // The callback captures nothing, so it may arrive after the bridge is gone.
    centre_->request_authorization(Centre::kAuthorizeAlert | Centre::kAuthorizeSound,
                                   [](bool granted, std::optional<std::string> error) {
                                     if (error) {
                                       logger()->warn("通知授权请求失败: {}", *error);
                                     } else if (granted) {
                                       logger()->info("通知授权已获得（brevant 原生通知启用）");
                                     } else {
                                       logger()->warn("通知授权被拒绝：通知将回退 osascript（脚本编辑器署名）");
                                     }
                                   });
  } catch (const std::exception& e) {
    logger()->warn("发起通知授权请求失败: {}", e.what());
  }
}

void CentreBridge::install_delegate() {
  if (!available()) return;
  try {
    std::lock_guard lock(mutex_);
    // A repeated call keeps the existing delegate and registers it again, so the pointer the
    // centre holds stays valid.
    if (!delegate_) delegate_ = std::make_unique<Delegate>(*this);
    centre_->set_delegate(delegate_.get());
  } catch (const std::exception& e) {
    logger()->warn("安装通知委托失败（前台横幅可能不显示）: {}", e.what());
  }
}

void CentreBridge::set_click_handler(ClickHandler handler) {
  std::lock_guard lock(mutex_);
  click_handler_ = std::move(handler);
}

// The user info takes precedence. If its artifactId is text that does not parse, the identifier is
// still tried, so "brevant-mail-42" yields 42.
std::optional<std::int64_t> CentreBridge::clicked_artifact(const ClickedNotification& clicked) {
  if (clicked.user_info) {
    if (auto it = clicked.user_info->find("artifactId"); it != clicked.user_info->end()) {
      if (const auto* number = std::get_if<std::int64_t>(&it->second)) return *number;
      // The variant has just two alternatives, so a value that is not an integer is a string and
      // std::get cannot throw here.
      if (auto parsed = decimal(std::get<std::string>(it->second))) return parsed;
      logger()->debug("通知 artifactId 无法解析");
    }
  }
  std::string_view id = clicked.identifier;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  if (id.rfind(kMailBannerPrefix, 0) == 0) {
    if (auto parsed = decimal(id.substr(std::string_view(kMailBannerPrefix).size()))) return parsed;
    logger()->debug("通知标识无法解析为邮件");
  }
  return std::nullopt;
}

// A missing, non-text or blank account becomes none and does not cancel the click; the handler is
// still called with the artifact alone.
std::optional<std::string> CentreBridge::clicked_account(const ClickedNotification& clicked) {
  if (!clicked.user_info) return std::nullopt;
  auto it = clicked.user_info->find("account");
  if (it == clicked.user_info->end()) return std::nullopt;
  const auto* text = std::get_if<std::string>(&it->second);
  if (!text) {
    logger()->debug("通知 account 不是文本");
    return std::nullopt;
  }
  std::string account = unicode::to_lower(unicode::trim(*text));
  if (account.empty()) return std::nullopt;
  return account;
}

void CentreBridge::on_click(const ClickedNotification& clicked) {
  try {
    // The application is brought forward for every click, even one without an artifact or a
    // handler, and a failure to do so does not stop the rest.
    centre_->activate_application();
  } catch (const std::exception& e) {
    logger()->debug("激活应用失败: {}", e.what());
  }
  auto artifact = clicked_artifact(clicked);
  ClickHandler handler;
  {
    std::lock_guard lock(mutex_);
    // The handler is copied under the lock and called after its release, so it may itself call
    // set_click_handler without a deadlock and may run for long without blocking other users of
    // the mutex.
    handler = click_handler_;
  }
  if (!artifact || !handler) return;
  try {
    handler(*artifact, clicked_account(clicked));
  } catch (const std::exception& e) {
    logger()->warn("点击通知打开对应邮件失败: {}", e.what());
  } catch (...) {
    logger()->warn("点击通知打开对应邮件失败");
  }
}

CentreBridge::Submitted CentreBridge::submit(const Centre::Request& request, std::chrono::milliseconds timeout,
                                             bool direct) {
  Completion<AddAnswer> answer;
  auto done = answer.handler();
  // The work may still be queued when the wait below gives up, so it owns what it needs: a shared
  // reference to the centre, a copy of the request and the handler. Queued work also needs a main
  // run loop that is turning; direct avoids that dependency.
  on_main_or_here(*centre_, direct, [centre = centre_, request, done] {
    try {
      centre->add(request, [done](Centre::Added added, std::string error) { done({added, std::move(error)}); });
    } catch (const std::exception& e) {
      // An exception is turned into an answer, so the waiting side returns at once instead of
      // sitting out the time-out, and nothing is thrown into the run loop.
      done({Centre::Added::error, e.what()});
    }
  });
  auto got = answer.wait(timeout);
  if (!got) return Submitted::timeout;
  switch (got->added) {
    case Centre::Added::ok: return Submitted::ok;
    case Centre::Added::not_allowed: return Submitted::not_allowed;
    case Centre::Added::error: break;
  }
  logger()->warn("原生通知 add 失败: {}", got->error);
  return Submitted::error;
}

bool CentreBridge::post(const NativePost& post) {
  if (!available()) return false;
  try {
    Centre::Request request;
    // An identifier given by the caller is kept for both tries; a generated one is drawn anew for
    // the second.
    request.identifier = post.identifier ? *post.identifier : "brevant-" + crypto::to_hex(crypto::random_bytes(16));
    request.title = post.title;
    request.subtitle = post.subtitle;
    request.body = post.body;
    request.thread_id = post.thread_id;
    request.user_info = post.user_info;
    if (post.sound) {
      request.sound = Centre::Sound::named;
      request.sound_name = *post.sound;
    }
    // The time-out applies to each try, so with the default 5 s a post can hold its caller for
    // about 10 s.
    Submitted first = submit(request, post.timeout, post.direct);
    if (first == Submitted::ok) return true;
    // A refusal for lack of permission is final, since another sound would not change it. Only a
    // time-out or an error leads to the second try.
    if (first == Submitted::not_allowed) return false;
    // Once more with the sound the system always has.
    request.sound = Centre::Sound::system_default;
    request.sound_name.clear();
    if (!post.identifier) request.identifier = "brevant-" + crypto::to_hex(crypto::random_bytes(16));
    return submit(request, post.timeout, post.direct) == Submitted::ok;
  } catch (const std::exception& e) {
    logger()->warn("原生通知投递异常: {}", e.what());
    return false;
  }
}

bool CentreBridge::remove_delivered(const std::vector<std::string>& identifiers, std::chrono::milliseconds timeout,
                                    bool direct) {
  // An empty list returns before available() is asked, so it does not cause the centre to be
  // opened.
  if (identifiers.empty() || !available()) return false;
  try {
    Completion<std::optional<std::string>> answer;
    auto done = answer.handler();
    on_main_or_here(*centre_, direct, [centre = centre_, identifiers, done] {
      try {
        centre->remove_delivered(identifiers, done);
      } catch (const std::exception& e) {
        done(std::string(e.what()));
      }
    });
    auto got = answer.wait(timeout);
    // Two layers of optional: the outer is none when no answer came in time, the inner is none
    // when removal succeeded and otherwise holds the error text.
    if (!got) {
      logger()->debug("原生通知移除超时");
      return false;
    }
    if (*got) {
      logger()->warn("原生通知移除失败: {}", **got);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    logger()->warn("原生通知移除失败: {}", e.what());
    return false;
  }
}

namespace {

// This build has no binding to a user-notification centre.
class UnavailableCentre final : public NotificationCentre {
 public:
  // This answer makes CentreBridge return early from its public operations, so the calls below
  // that never complete cannot leave a caller waiting.
  bool open() override { return false; }
  void notification_settings(std::function<void(Authorization)>) override {}
  void request_authorization(unsigned, std::function<void(bool, std::optional<std::string>)>) override {}
  void add(const Request&, std::function<void(Added, std::string)> completion) override {
    completion(Added::error, "no notification centre");
  }
  void remove_delivered(const std::vector<std::string>&,
                        std::function<void(std::optional<std::string>)> completion) override {
    completion(std::string("no notification centre"));
  }
  void set_delegate(CentreDelegate*) override {}
  bool run_on_main_thread(std::function<void()>) override { return false; }
  void activate_application() override {}
};

}  // namespace

std::shared_ptr<NativeNotificationBridge> native_notification_bridge() {
  // Built on the first call, with thread-safe initialisation by the language; later calls return
  // the same bridge, so they share one delegate and click handler.
  static const auto bridge = std::make_shared<CentreBridge>(std::make_shared<UnavailableCentre>());
  return bridge;
}

int post_notification_selftest(NativeNotificationBridge& bridge, std::optional<std::int64_t> artifact_id,
                               std::ostream& out, const std::function<void(std::chrono::seconds)>& sleep) {
  if (!bridge.available()) {
    out << "原生通知不可用（无 bundle 上下文或缺 UserNotifications 框架）" << std::endl;
    return 2;
  }
  bridge.request_authorization_async();
  // None compares unequal to any text, so an unreadable status skips the wait and ends in exit
  // code 3. While undecided, the loop sleeps 15 times, with waited going 0, 2, … 28; each new
  // reading can add its own time-out of up to 3 s.
  auto status = bridge.authorization_status();
  // At most 30 s of 2-second waits for the user to answer the dialog.
  for (int waited = 0; status == "not_determined" && waited < 30; waited += 2) {
    out << "等待授权弹窗操作（最多 30s）…" << std::endl;
    sleep(std::chrono::seconds(2));
    status = bridge.authorization_status();
  }
  out << "授权状态: " << status.value_or("未知") << std::endl;
  if (status != "authorized" && status != "provisional") {
    out << "未获授权，原生通知不会展示；可在 系统设置 → 通知 → brevant 开启" << std::endl;
    return 3;
  }
  NativePost post;
  post.title = "brevant 原生通知实测";
  post.subtitle = "bundle 内 UserNotifications";
  post.body = "若横幅署名 brevant（而非脚本编辑器），链路验证通过";
  post.sound = "Glass";
  post.identifier = "brevant-manual-test";
  // Without an id, neither the user info nor this identifier, which lacks the mail prefix, names
  // an artifact, so a click only brings the application forward.
  if (artifact_id) post.user_info = UserInfo{{"artifactId", *artifact_id}};
  post.direct = true;  // this process runs no main-thread event loop
  const bool posted = bridge.post(post);
  out << "投递: " << (posted ? "成功" : "失败") << std::endl;
  sleep(std::chrono::seconds(1));  // lets the delivery settle
  return posted ? 0 : 1;
}

}  // namespace brevant::notifiers
