// Process-wide replaceable hooks are plain function objects (or values); ScopedOverride swaps one for the
// lifetime of a scope, which is how tests replace them.
#pragma once

#include <utility>

namespace zskill::base {

template <class T>
class ScopedOverride {
 public:
  ScopedOverride(T& slot, T replacement) : slot_(slot), saved_(std::move(slot)) { slot_ = std::move(replacement); }
  ~ScopedOverride() { slot_ = std::move(saved_); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  T& slot_;
  T saved_;
};

}  // namespace zskill::base
