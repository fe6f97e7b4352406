#pragma once

// Where the operator's pages find the gateways. The endpoint starts before
// the backends exist and outlives them: the service entry attaches the
// joined view once both sides run and detaches it before they end.
//
// Thread-safe. A page reads under the shared lock; detaching takes it
// exclusively, so it waits for a page in progress and none reads after.

#include <shared_mutex>
#include <utility>

#include "api/gw/sides.h"

namespace ferrowick::ops {

class GatewaySource {
 public:
  // Keeps `views` attached for its lifetime. Move-only; an empty one holds
  // nothing.
  class Attachment {
   public:
    Attachment() = default;
    Attachment(Attachment&& o) noexcept : source_(std::exchange(o.source_, nullptr)) {}
    Attachment& operator=(Attachment&& o) noexcept {
      if (this != &o) {
        reset();
        source_ = std::exchange(o.source_, nullptr);
      }
      return *this;
    }
    ~Attachment() { reset(); }
    void reset() {
      if (!source_) return;
      std::unique_lock lock(source_->mu_);
      source_->views_ = nullptr;
      source_ = nullptr;
    }

   private:
    friend class GatewaySource;
    explicit Attachment(GatewaySource* s) : source_(s) {}
    GatewaySource* source_ = nullptr;
  };

  // `views` replaces any attached before; it must outlive the attachment,
  // which must end before the source does.
  [[nodiscard]] Attachment Attach(gw::GatewayViews& views) {
    std::unique_lock lock(mu_);
    views_ = &views;
    return Attachment(this);
  }

  // Calls `fn` with the attached views while they stay attached; false,
  // without calling it, when none are.
  template <class F>
  bool With(F&& fn) const {
    std::shared_lock lock(mu_);
    if (!views_) return false;
    fn(*views_);
    return true;
  }

 private:
  mutable std::shared_mutex mu_;
  gw::GatewayViews* views_ = nullptr;  // guarded by mu_
};

}  // namespace ferrowick::ops
