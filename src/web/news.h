#pragma once
// The vendor's news and login pictures. A background loop fetches both every
// 30 minutes: the news list goes into the store (with each user's read
// marks), the pictures into the folder "branding" of the data directory. The
// routes read only what is stored, so they answer at once whatever the
// vendor server does; a failed fetch changes nothing.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/timeutil.h"
#include "store/store.h"
#include "web/http.h"
#include "web/loops.h"
#include "web/vendor.h"

namespace panel::web {

class Server;

inline constexpr std::chrono::seconds kNewsFirst{30};   // first fetch after start
inline constexpr std::chrono::minutes kNewsEvery{30};   // then every 30 minutes
inline constexpr long kBackgroundTimeoutMs = 30'000;    // one picture download
inline constexpr size_t kBackgroundMaxBytes = 8u << 20;   // largest picture kept
inline constexpr size_t kBackgroundReadBytes = 9u << 20;  // bytes read of a download
// Pictures kept at most (the first ids of the vendor's list): a vendor that
// lists thousands cannot fill the disk, at most 32 × 8 MiB.
inline constexpr size_t kBackgroundMaxCount = 32;

// What a fetch round uses; tests shorten the time limits.
struct NewsFetch {
  long timeout_ms = kVendorTimeoutMs;             // the news and picture lists
  long picture_timeout_ms = kBackgroundTimeoutMs;  // each picture
};

// The picture cache: PANEL_DATA/branding.
std::string BrandingDir();
// A picture id: exactly 16 lower-case hexadecimal digits.
bool ValidBackgroundID(std::string_view id);

// Reads the vendor's news list and, on success only, replaces the stored
// list with it in one update and drops the read marks ("user|id") of items
// no longer listed. Any error leaves the store as it is.
Status FetchNews(store::Store& st, const NewsFetch& f = {});
// Reads the vendor's picture list and brings dir in line with it: missing
// pictures are downloaded (kept only when they are PNG, JPEG or WebP of at
// most 8 MiB), everything else in dir is removed. When the list cannot be
// read, dir stays as it is.
Status FetchBackgrounds(const std::string& dir, const NewsFetch& f = {});
// One round of the news loop: both fetches; a vendor without an address
// (none set, or the documentation domain) is not asked.
void NewsRound(Server& s, const NewsFetch& f = {});
// The loop's entry for BackgroundLoops(): first after 30 s, then every 30
// minutes.
Loop NewsLoop(const NewsFetch& f = {});

// One news item as a user sees it.
struct NewsView {
  std::string ID;
  Time Created, Updated;
  std::string Kind, Prio, Title, Text;
  bool Resolved = false;
  Time ResolvedAt;
  bool Read = false;
  std::string ImageID;
  template <class V>
  void json(V& v) {
    v("id", ID);
    v("created", Created);
    v("updated", Updated);
    v("kind", Kind);
    v("prio", Prio);
    v("title", Title);
    v("text", Text);
    v("resolved", Resolved);
    v("resolved_at", ResolvedAt);
    v("read", Read);
    v("image_id", ImageID);
  }
};

struct NewsReply {
  std::vector<NewsView> Items;
  int64_t Unread = 0;
  std::vector<NewsView> Popup;  // unread items of priority "high"
  std::string Site;             // the vendor's base URL, for links
  template <class V>
  void json(V& v) {
    v("items", Items);
    v("unread", Unread);
    v("popup", Popup);
    v("site", Site);
  }
};

// The stored news for user, in stored order. An item is read while the
// user's mark equals the item's current state, so a problem resolved after
// it was read shows as new again.
NewsReply NewsFor(const store::Data& d, const std::string& user);

// GET /api/news, POST /api/news/read, GET /api/branding/login-bg.
void AddNewsRoutes(Server& s, Router& r);

}  // namespace panel::web
