/*
 * Provides the mail list's filter rules through the MessageScope interface by forwarding each call
 * to the matching storage function.
 */
#include "analysis/message_scope.h"

#include "storage/mail_list.h"

namespace brevant::analysis {

namespace {

class ListFilterScope final : public MessageScope {
 public:
  // The indexes read the whole archive, so the whole-set forms.
  storage::Condition not_transient_only() const override { return storage::not_transient_only_set(); }
  storage::Condition not_transient_only_per_row() const override { return storage::not_transient_only(); }
  std::optional<std::vector<std::int64_t>> left_out(storage::Connection& conn) const override {
    return storage::not_transient_only_left_out(conn);
  }
  storage::Condition account_scoped(std::string_view account) const override {
    return storage::account_scoped_set(account);
  }
};

}  // namespace

std::shared_ptr<const MessageScope> list_filter_scope() {
  // Built on the first call, which C++ makes thread-safe for local statics, and shared by all
  // callers; the object has no state to guard.
  static const auto scope = std::make_shared<const ListFilterScope>();
  return scope;
}

}  // namespace brevant::analysis
