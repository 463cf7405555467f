#include "p2p/host/events.h"

#include <algorithm>

namespace p2p::host {

// GCC 12 at -O3 takes the moved-from alternatives of the variant for uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
norvex::Result<Event> Subscription::Next(const norvex::Context& ctx) {
  std::unique_lock lock(mu_);
  auto waited = ctx.Wait(cv_, lock, [this] { return closed_ || !queue_.empty(); });
  if (!queue_.empty()) {
    norvex::Result<Event> ev(std::in_place, std::move(queue_.front()));
    queue_.pop_front();
    return ev;
  }
  if (closed_) return norvex::Fail(ErrSubscriptionClosed);
  return norvex::Fail(waited.error());
}
#pragma GCC diagnostic pop

void Subscription::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
  }
  cv_.notify_all();
}

size_t Subscription::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void Subscription::push(const Event& ev) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (queue_.size() >= kQueueLimit) {
      // A subscriber that stopped reading must not make the host hold events without end.
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(ev);
  }
  cv_.notify_all();
}

void Subscription::busClosed() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;  // what is queued stays readable
  }
  cv_.notify_all();
}

void HandlerSubscription::Close() {
  std::lock_guard lock(mu_);
  handler_ = nullptr;
}

void HandlerSubscription::push(const Event& ev) {
  std::lock_guard lock(mu_);
  if (handler_) handler_(ev);
}

std::shared_ptr<Subscription> EventBus::Subscribe() {
  auto sub = std::make_shared<Subscription>();
  add(sub);
  return sub;
}

std::shared_ptr<HandlerSubscription> EventBus::Subscribe(EventHandler handler) {
  auto sub = std::make_shared<HandlerSubscription>(std::move(handler));
  add(sub);
  return sub;
}

void EventBus::add(const std::shared_ptr<detail::Subscriber>& sub) {
  std::lock_guard lock(mu_);
  if (closed_) {
    sub->busClosed();
    return;
  }
  for (const auto& ev : latest_) {
    if (ev) sub->push(*ev);
  }
  std::erase_if(subs_, [](const auto& w) { return w.expired(); });
  subs_.push_back(sub);
}

void EventBus::Emit(const Event& ev) {
  // Under the bus lock, so that every subscriber sees the same order.
  std::lock_guard lock(mu_);
  if (closed_) return;
  // An identification is news about one peer, not a state a later subscriber must learn.
  if (!std::holds_alternative<PeerIdentified>(ev)) latest_[ev.index()] = ev;
  for (const auto& w : subs_) {
    if (auto sub = w.lock()) sub->push(ev);
  }
}

void EventBus::Close() {
  std::vector<std::weak_ptr<detail::Subscriber>> subs;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    subs.swap(subs_);
  }
  for (const auto& w : subs) {
    if (auto sub = w.lock()) sub->busClosed();
  }
}

}  // namespace p2p::host
