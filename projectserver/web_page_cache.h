// The pages rendered from one snapshot of the figures, kept so that a page
// asked again costs neither its store query nor its rendering: the
// overview and the lists are rendered once a snapshot, and a volunteer
// with many results, asked for again and again, reaches the store once.
//
// Bounded: at most kCachedPages pages and kCachedBytes bytes of them (a
// page is a few tens of kilobytes), the least recently asked going first.
// A new snapshot empties the cache, so no page outlives its figures. Safe
// to share between threads.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "projectserver/web_snapshot.h"

inline constexpr size_t kCachedPages = 256;
inline constexpr size_t kCachedBytes = 8u << 20;

class PageCache {
 public:
  // The page kept under key for snapshot of, into *page; false when there
  // is none (of is then the snapshot the cache keeps pages for).
  bool Find(const std::shared_ptr<const WebSnapshot>& of, const std::string& key,
            std::string* page);

  // Keeps page under key for of, unless a newer snapshot came meanwhile or
  // the page alone is larger than the bound.
  void Keep(const std::shared_ptr<const WebSnapshot>& of, const std::string& key,
            std::string page);

 private:
  struct Entry {
    std::string key;
    std::string page;
  };

  // Forgets every page if of is not the snapshot they were rendered from.
  void Follow(const std::shared_ptr<const WebSnapshot>& of);

  std::mutex lock_;
  std::shared_ptr<const WebSnapshot> of_;
  std::list<Entry> recent_;  // the most recently asked first
  std::unordered_map<std::string, std::list<Entry>::iterator> at_;
  size_t bytes_ = 0;
};
