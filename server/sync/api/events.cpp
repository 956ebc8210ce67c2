/*
 * Keeps the open event streams in a table by user and gives each a small mailbox: the newest
 * untaken event and the flags ended_ and recheck_. Publishing, ending and catching up write to the
 * mailbox under mu_ and then call the stream's wake; the stream empties it later with take().
 * Every mailbox is guarded by the hub's one mutex, so a subscription is usable only while its hub
 * lives.
 */
#include "api/events.hpp"

#include <algorithm>
#include <utility>

#include "core/metrics.hpp"

namespace vantrelle {

EventHub::Ticket::Ticket(EventHub& hub, std::shared_ptr<Subscription> subscription)
    : hub_(hub), subscription_(std::move(subscription)) {}

// Takes mu_, so a ticket must not be dropped inside a wake callback, which runs with that mutex
// held.
EventHub::Ticket::~Ticket() { hub_.release(subscription_); }

EventHub::EventHub(Limits limits, Metrics* metrics, Outlet* outlet)
    : limits_(limits), metrics_(metrics), outlet_(outlet) {}

EventHub::~EventHub() = default;

std::unique_ptr<EventHub::Ticket> EventHub::subscribe(std::string userID, std::string sessionID) {
  // userID is copied, not moved: the table lookup below still needs it.
  auto subscription = std::make_shared<Subscription>(*this, userID, std::move(sessionID));
  {
    MutexLock lock(mu_);
    if (closed_ || total_ >= limits_.total) return nullptr;
    auto& streams = byUser_[userID];
    if (streams.size() >= limits_.perUser) {
      // operator[] may just have created this list; with a perUser of 0 it would stay behind empty
      // after the refusal.
      if (streams.empty()) byUser_.erase(userID);
      return nullptr;
    }
    streams.push_back(subscription);
    ++total_;
  }
  if (metrics_ != nullptr) metrics_->eventStreamOpened();
  return std::make_unique<Ticket>(*this, std::move(subscription));
}

void EventHub::release(const std::shared_ptr<Subscription>& subscription) {
  {
    MutexLock lock(mu_);
    const auto found = byUser_.find(subscription->user_);
    if (found == byUser_.end()) return;
    auto& streams = found->second;
    const auto at = std::find(streams.begin(), streams.end(), subscription);
    // Returning early here keeps total_ and the closed metric at one step per place given back.
    if (at == streams.end()) return;
    streams.erase(at);
    if (streams.empty()) byUser_.erase(found);
    --total_;
  }
  released_.notifyAll();
  if (metrics_ != nullptr) metrics_->eventStreamClosed();
}

void EventHub::publish(std::string_view userID, const SettingsEvent& event, From from) {
  // Only local news goes out; passing on news from elsewhere would bounce it between processes.
  // The outlet is called before mu_ is taken.
  if (outlet_ != nullptr && from == From::here) outlet_->published(userID, event);
  MutexLock lock(mu_);
  const auto found = byUser_.find(std::string(userID));
  if (found == byUser_.end()) return;
  for (const auto& subscription : found->second) {
    subscription->ofHub(*this);
    // Versions only grow, but two writes' answers may reach their handlers out of order.
    if (!subscription->pending_ || subscription->pending_->Version < event.Version) {
      subscription->pending_ = event;
    }
    // With version 7 pending and 6 arriving, 7 stays and the stream merely gets an extra turn.
    wake(*subscription);
  }
}

void EventHub::endSession(std::string_view userID, std::string_view sessionID, From from) {
  if (outlet_ != nullptr && from == From::here) outlet_->sessionEnded(userID, sessionID);
  MutexLock lock(mu_);
  const auto found = byUser_.find(std::string(userID));
  if (found == byUser_.end()) return;
  for (const auto& subscription : found->second) {
    subscription->ofHub(*this);
    if (subscription->session_ != sessionID) continue;
    subscription->ended_ = true;
    wake(*subscription);
  }
}

void EventHub::endUser(std::string_view userID, From from) {
  if (outlet_ != nullptr && from == From::here) outlet_->userEnded(userID);
  MutexLock lock(mu_);
  const auto found = byUser_.find(std::string(userID));
  if (found == byUser_.end()) return;
  for (const auto& subscription : found->second) {
    subscription->ofHub(*this);
    subscription->ended_ = true;
    wake(*subscription);
  }
}

void EventHub::closeAll() {
  MutexLock lock(mu_);
  // Set under the lock that subscribe checks it with, so a racing stream is either refused or
  // already in the table and ended below.
  closed_ = true;
  for (const auto& [user, streams] : byUser_) {
    for (const auto& subscription : streams) {
      subscription->ofHub(*this);
      subscription->ended_ = true;
      wake(*subscription);
    }
  }
}

void EventHub::catchUp() {
  MutexLock lock(mu_);
  for (const auto& [user, streams] : byUser_) {
    for (const auto& subscription : streams) {
      subscription->ofHub(*this);
      subscription->recheck_ = true;
      wake(*subscription);
    }
  }
}

std::size_t EventHub::streams() const {
  MutexLock lock(mu_);
  return total_;
}

bool EventHub::waitForStreams(std::size_t count, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  MutexLock lock(mu_);
  // The deadline is fixed beforehand, so wakeups that leave too many streams do not extend the
  // wait.
  while (total_ > count) {
    if (released_.waitUntil(mu_, until) == std::cv_status::timeout) return total_ <= count;
  }
  return true;
}

void EventHub::wake(const Subscription& subscription) {
  subscription.ofHub(*this);
  // Empty before attach() and after detach(); the news then just stays in the mailbox.
  if (subscription.wake_) subscription.wake_();
}

EventHub::Subscription::Subscription(EventHub& hub, std::string userID, std::string sessionID)
    : hub_(hub), user_(std::move(userID)), session_(std::move(sessionID)) {}

void EventHub::Subscription::attach(std::function<void()> wake) {
  MutexLock lock(hub_.mu_);
  wake_ = std::move(wake);
}

void EventHub::Subscription::detach() {
  // Locals die in reverse order, so captures whose destructors call the hub find mu_ free.
  std::function<void()> gone;  // destroyed after the lock is let go
  MutexLock lock(hub_.mu_);
  gone = std::exchange(wake_, nullptr);
}

EventHub::Subscription::News EventHub::Subscription::take() {
  MutexLock lock(hub_.mu_);
  News news{.ended = ended_, .event = std::move(pending_), .recheck = recheck_};
  // A moved-from optional still holds a value; without the reset the next take() would report a
  // hollow event.
  pending_.reset();
  recheck_ = false;
  return news;
}

void EventHub::Subscription::offer(const SettingsEvent& event) {
  MutexLock lock(hub_.mu_);
  // Does not wake the stream; an equal version leaves the waiting event in place.
  if (!pending_ || pending_->Version < event.Version) pending_ = event;
}

}  // namespace vantrelle
