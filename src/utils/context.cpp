/*
 * Keeps one snapshot pointer per thread; a Scope swaps in another and puts the old one back, so
 * scopes must end in reverse order on their own thread.
 */
#include "utils/context.h"

namespace brevant::context {
namespace {

std::shared_ptr<const Snapshot>& slot() {
  static const auto empty = std::make_shared<const Snapshot>();
  thread_local std::shared_ptr<const Snapshot> value = empty;
  return value;
}

}  // namespace

std::shared_ptr<const Snapshot> current() { return slot(); }

Scope::Scope(std::shared_ptr<const Snapshot> snapshot) : previous_(slot()) {
  slot() = snapshot ? std::move(snapshot) : std::make_shared<const Snapshot>();
}

Scope::~Scope() { slot() = std::move(previous_); }

}  // namespace brevant::context
