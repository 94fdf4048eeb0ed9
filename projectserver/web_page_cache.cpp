#include "projectserver/web_page_cache.h"

void PageCache::Follow(const std::shared_ptr<const WebSnapshot>& of) {
  if (of_ == of) return;
  // Snapshots only move forward: one older than the kept one is a request
  // that began before the refresh, and must not throw the newer pages away.
  if (of_ && of && of->builtAt < of_->builtAt) return;
  of_ = of;
  recent_.clear();
  at_.clear();
  bytes_ = 0;
}

bool PageCache::Find(const std::shared_ptr<const WebSnapshot>& of, const std::string& key,
                     std::string* page) {
  std::lock_guard<std::mutex> hold(lock_);
  Follow(of);
  if (of_ != of) return false;
  auto found = at_.find(key);
  if (found == at_.end()) return false;
  recent_.splice(recent_.begin(), recent_, found->second);
  *page = found->second->page;
  return true;
}

void PageCache::Keep(const std::shared_ptr<const WebSnapshot>& of, const std::string& key,
                     std::string page) {
  if (page.size() + key.size() > kCachedBytes) return;
  std::lock_guard<std::mutex> hold(lock_);
  Follow(of);
  if (of_ != of || at_.count(key) != 0) return;
  bytes_ += key.size() + page.size();
  recent_.push_front({key, std::move(page)});
  at_[key] = recent_.begin();
  while (recent_.size() > kCachedPages || bytes_ > kCachedBytes) {
    const Entry& last = recent_.back();
    bytes_ -= last.key.size() + last.page.size();
    at_.erase(last.key);
    recent_.pop_back();
  }
}
