// The vendor's server images in the web panel: the list, the pictures and
// the lookup a create request with an image goes through.
#include <regex>

#include "game/web/gameweb.h"
#include "web/vendor.h"

namespace panel::game::web {
namespace {

using panel::web::WriteJSON;

// Limits of a picture request.
constexpr long kPictureTimeoutMs = 20'000;
constexpr size_t kPictureMaxBytes = 9u << 20;
constexpr const char* kPictureCache = "private, max-age=3600";

struct imageList {
  std::vector<vendorImage> Images;
  template <class V>
  void json(V& v) {
    v("images", Images);
  }
};

// One image as the browser gets it: no checksum, no picture address.
struct imageOut {
  std::string ID, Game, GameName, Name, Version, Description;
  int64_t Size = 0;
  bool Picture = false;
  std::string Uploaded;
  template <class V>
  void json(V& v) {
    v("id", ID);
    v("game", Game);
    v("game_name", GameName);
    v("name", Name);
    v("version", Version);
    v("description", Description);
    v("size", Size);
    v("picture", Picture);
    v("uploaded", Uploaded);
  }
};

struct imagesReply {
  std::vector<imageOut> Images;
  std::string Error;
  std::string Site;
  template <class V>
  void json(V& v) {
    v("images", Images);
    v("error", Error, json::kOmitEmpty);
    v("site", Site);
  }
};

// Plain-text answers of the picture route.
void plain(Response& w, int status, std::string text) {
  w.status = status;
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  w.body = std::move(text) + "\n";
}

// Image IDs are 16 lower-case hex digits; nothing else reaches an address.
bool validImageID(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<vendorImage>> fetchImages() {
  imageList l;
  if (auto st = panel::web::VendorGet("/api/v1/images", l); !st) return std::unexpected(st.error());
  return std::move(l.Images);
}

Result<std::pair<long, std::string>> fetchPicture(const std::string& id) {
  panel::web::VendorRequest r;
  r.path = "/images/" + id + "/bild";
  r.timeout_ms = kPictureTimeoutMs;
  r.max_bytes = kPictureMaxBytes;
  auto rep = panel::web::VendorFetch(r);
  if (!rep) return std::unexpected(rep.error());
  // A picture cut at the limit is not a picture: refused like a bad status.
  if (rep->cut) return std::pair<long, std::string>{0, ""};
  return std::pair<long, std::string>{rep->status, std::move(rep->body)};
}

std::optional<vendorImage> Handlers::findImage(const std::string& id) {
  auto list = d_.images();
  if (!list) return std::nullopt;
  for (auto& img : *list) {
    if (img.ID == id) return std::move(img);
  }
  return std::nullopt;
}

void Handlers::images(Request&, Response& w) {
  imagesReply out;
  out.Site = panel::web::VendorURL();
  auto list = d_.images();
  if (!list) {
    out.Error = "Image-Server nicht erreichbar: " + list.error().text;
  } else {
    for (const auto& i : *list) {
      out.Images.push_back(
          {i.ID, i.Game, i.GameName, i.Name, i.Version, i.Description, i.Size, !i.PictureURL.empty(), i.Uploaded});
    }
  }
  WriteJSON(w, 200, out);
}

void Handlers::imagePic(Request& r, Response& w) {
  const std::string id = r.PathValue("id");
  auto img = findImage(id);
  if (!img || img->PictureURL.empty() || !validImageID(id)) return plain(w, 404, "404 page not found");
  auto pic = d_.picture(id);
  if (!pic) return plain(w, 502, "Image-Server nicht erreichbar");
  if (pic->first != 200) return plain(w, 404, "404 page not found");
  std::string type = panel::web::PictureType(pic->second);
  if (type.empty()) return plain(w, 404, "404 page not found");
  w.status = 200;
  w.Set("Content-Type", type);
  w.Set("Cache-Control", kPictureCache);
  w.body = std::move(pic->second);
}

}  // namespace panel::game::web
