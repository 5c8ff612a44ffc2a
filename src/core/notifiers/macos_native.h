#pragma once
// The bridge to the platform's user-notification centre that the macOS
// notifier, the desktop shell and the native self-test share: availability,
// permission, posting, removal and clicks. One per process.
//
// Two layers. `NativeNotificationBridge` is what callers use; every operation
// blocks for at most its time-out, reports failures as false or none and never
// throws. `CentreBridge` implements it once, portably, over
// `NotificationCentre`: the handful of platform calls, each answering through
// a completion callback that may arrive on any thread, late or never. A build
// without the platform's frameworks gets a centre that cannot be opened, so the
// bridge reports itself unavailable and its users fall back.
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brevant::notifiers {

// Values a banner carries for its click: "artifactId" (integer), "account" (text).
using UserInfoValue = std::variant<std::int64_t, std::string>;
using UserInfo = std::map<std::string, UserInfoValue, std::less<>>;

// Identifier prefix of mail banners; the artifact id follows in decimal.
inline constexpr const char* kMailBannerPrefix = "brevant-mail-";

struct NativePost {
  std::string title;
  std::string body;
  std::string subtitle;                         // left out when empty
  std::optional<std::string> sound = "Glass";   // a system sound name; none: silent
  std::optional<std::string> identifier;        // none: "brevant-" and 32 random hex digits
  std::optional<std::string> thread_id;
  std::optional<UserInfo> user_info;
  std::chrono::milliseconds timeout{5000};      // per submission
  bool direct = false;                          // submit on the calling thread, not the main one
};

// (artifact id, account or none), called when the user clicks a banner.
using ClickHandler = std::function<void(std::int64_t, std::optional<std::string>)>;

class NativeNotificationBridge {
 public:
  virtual ~NativeNotificationBridge() = default;
  // Cached for the process after the first answer.
  virtual bool available() = 0;
  // "authorized", "provisional", "denied", "not_determined", or none (unavailable,
  // no answer in time, error).
  virtual std::optional<std::string> authorization_status(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) = 0;
  // Asks for alert and sound permission; does not wait for the user.
  virtual void request_authorization_async() = 0;
  // Banners shown while the application is in front, clicks routed to the handler.
  virtual void install_delegate() = 0;
  virtual void set_click_handler(ClickHandler handler) = 0;
  // True once the centre accepted the banner; a submission that times out or
  // fails is repeated once with the system's default sound.
  virtual bool post(const NativePost& request) = 0;
  // Withdraws delivered banners by identifier; false for none, on error or time-out.
  virtual bool remove_delivered(const std::vector<std::string>& identifiers,
                                std::chrono::milliseconds timeout = std::chrono::milliseconds(3000),
                                bool direct = false) = 0;
};

// A notification as the user clicked it.
struct ClickedNotification {
  std::string identifier;  // of its request
  std::optional<UserInfo> user_info;
};

// The answers the centre's delegate gives.
class CentreDelegate {
 public:
  virtual ~CentreDelegate() = default;
  // Presentation options for a banner arriving while the application is in front.
  virtual unsigned will_present() = 0;
  // A click; `completion` must be called last, whatever happens.
  virtual void did_receive(const ClickedNotification& clicked, const std::function<void()>& completion) = 0;
};

// The platform calls the bridge is made of. Completions may be called from
// any thread, after the caller has stopped waiting, or never.
class NotificationCentre {
 public:
  enum class Authorization { not_determined, denied, authorized, provisional, other };
  enum class Added { ok, not_allowed, error };
  enum class Sound { none, named, system_default };

  struct Request {
    std::string identifier;
    std::string title;
    std::string subtitle;  // empty: none
    std::string body;
    std::optional<std::string> thread_id;
    std::optional<UserInfo> user_info;
    Sound sound = Sound::none;
    std::string sound_name;  // for Sound::named
  };

  // Option bits, as the platform numbers them.
  static constexpr unsigned kAuthorizeSound = 2;
  static constexpr unsigned kAuthorizeAlert = 4;
  static constexpr unsigned kPresentSound = 2;
  static constexpr unsigned kPresentBanner = 16;

  virtual ~NotificationCentre() = default;
  // True when the frameworks load, the process runs inside a bundle with an
  // identifier and the current centre can be obtained. Called once.
  virtual bool open() = 0;
  virtual void notification_settings(std::function<void(Authorization)> completion) = 0;
  virtual void request_authorization(unsigned options,
                                     std::function<void(bool granted, std::optional<std::string> error)> completion) = 0;
  // `error` describes Added::error.
  virtual void add(const Request& request, std::function<void(Added, std::string error)> completion) = 0;
  // Completion once the banners are gone, with the error or none.
  virtual void remove_delivered(const std::vector<std::string>& identifiers,
                                std::function<void(std::optional<std::string> error)> completion) = 0;
  // The centre does not keep the delegate alive; the bridge does.
  virtual void set_delegate(CentreDelegate* delegate) = 0;
  // Queues `work` on the main thread's run loop; false when that is impossible.
  virtual bool run_on_main_thread(std::function<void()> work) = 0;
  // Brings the application to the front, ignoring other applications.
  virtual void activate_application() = 0;
};

class CentreBridge final : public NativeNotificationBridge {
 public:
  explicit CentreBridge(std::shared_ptr<NotificationCentre> centre);
  ~CentreBridge() override;

  bool available() override;
  std::optional<std::string> authorization_status(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) override;
  void request_authorization_async() override;
  void install_delegate() override;
  void set_click_handler(ClickHandler handler) override;
  bool post(const NativePost& request) override;
  bool remove_delivered(const std::vector<std::string>& identifiers,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(3000),
                        bool direct = false) override;

  // What a click carries: the user info's artifactId, else the number after
  // kMailBannerPrefix in the identifier; the account trimmed and lower-cased,
  // empty as none.
  static std::optional<std::int64_t> clicked_artifact(const ClickedNotification& clicked);
  static std::optional<std::string> clicked_account(const ClickedNotification& clicked);

 private:
  class Delegate;
  enum class Submitted { ok, not_allowed, timeout, error };
  Submitted submit(const NotificationCentre::Request& request, std::chrono::milliseconds timeout, bool direct);
  void on_click(const ClickedNotification& clicked);

  std::shared_ptr<NotificationCentre> centre_;
  std::mutex mutex_;
  std::optional<bool> available_;
  std::unique_ptr<Delegate> delegate_;
  ClickHandler click_handler_;
};

// The process's bridge (over the platform's centre; unavailable where this
// build has no binding to one).
std::shared_ptr<NativeNotificationBridge> native_notification_bridge();

// The packaged program's native self-test: exit 2 when the bridge is
// unavailable, 3 when permission is not given (waiting up to 30 s while it is
// undecided, asking every 2 s through `sleep`), 0 when the test banner was
// posted, else 1. Messages go to `out`.
int post_notification_selftest(NativeNotificationBridge& bridge, std::optional<std::int64_t> artifact_id,
                               std::ostream& out, const std::function<void(std::chrono::seconds)>& sleep);

}  // namespace brevant::notifiers
