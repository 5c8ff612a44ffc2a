#pragma once
// Per-thread context values (the database generation a request is bound to,
// the logger context) that background work inherits from whoever started it.
// The task facility (utils/tasks.h) copies the starter's context into every
// task, so starting work on another thread cannot forget the binding.
#include <map>
#include <memory>
#include <typeindex>

namespace brevant::context {

// An immutable set of values keyed by type.
class Snapshot {
 public:
  template <class T>
  std::shared_ptr<const T> find() const {
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<const T>(it->second);
  }
  template <class T>
  std::shared_ptr<const Snapshot> with(std::shared_ptr<const T> value) const {
    auto copy = std::make_shared<Snapshot>(*this);
    if (value) {
      copy->values_[std::type_index(typeid(T))] = std::move(value);
    } else {
      copy->values_.erase(std::type_index(typeid(T)));
    }
    return copy;
  }

 private:
  std::map<std::type_index, std::shared_ptr<const void>> values_;
};

// The calling thread's context (never null).
std::shared_ptr<const Snapshot> current();

// Installs a context for the lifetime of the scope, restoring the previous one.
class Scope {
 public:
  explicit Scope(std::shared_ptr<const Snapshot> snapshot);
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope();

 private:
  std::shared_ptr<const Snapshot> previous_;
};

template <class T>
std::shared_ptr<const T> get() {
  return current()->find<T>();
}

// Sets one value on the calling thread for the scope's lifetime.
template <class T>
class ValueScope {
 public:
  explicit ValueScope(std::shared_ptr<const T> value) : scope_(current()->with<T>(std::move(value))) {}

 private:
  Scope scope_;
};

}  // namespace brevant::context
