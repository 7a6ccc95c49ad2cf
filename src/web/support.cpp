#include "web/support.h"

#include <unistd.h>

#include <atomic>
#include <memory>

#include "core/identity.h"
#include "core/json.h"
#include "core/random.h"
#include "web/api.h"
#include "web/auth.h"
#include "web/server.h"
#include "web/vendor.h"

namespace panel::web {
namespace {

constexpr const char* kSecretKey = "support_secret";

std::string hostName() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The vendor's "error" text of a refusal, "" when it sent none.
std::string vendorError(std::string_view body) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return "";
  std::string text;
  for (const auto& kv : v->get_object()) {
    if (json::EqualFold(kv.key(), "error") && kv.value().is_string()) text = std::string(kv.value().get_string());
  }
  return text;
}

// The browser's status for a vendor refusal: the vendor's own, except where
// it would mean something else to the browser (401 ends the panel session
// there) or is no error status at all (a redirect, which is not followed).
int refusalStatus(long vendor) {
  if (vendor < 400 || vendor > 599 || vendor == 401) return 502;
  return static_cast<int>(vendor);
}

// Calls to the vendor in flight, shared by the six routes.
struct callGate {
  std::atomic<int> busy{0};
};

// One place at the gate for the length of a call; none when all are taken.
class gateSeat {
 public:
  gateSeat(callGate& g, int places) : g_(g), held_(g.busy.fetch_add(1) < places) {
    if (!held_) g_.busy.fetch_sub(1);
  }
  ~gateSeat() {
    if (held_) g_.busy.fetch_sub(1);
  }
  gateSeat(const gateSeat&) = delete;
  gateSeat& operator=(const gateSeat&) = delete;
  bool held() const { return held_; }

 private:
  callGate& g_;
  bool held_;
};

Handler relay(Server& s, std::shared_ptr<callGate> gate, std::string action, bool with_body, SupportLimits lim) {
  return s.Auth([&s, gate, action, with_body, lim](Request& r, Response& w) {
    boost::json::object params;
    if (with_body) {
      json::Value v;
      if (!ReadJSONValue(r, v) || !v.is_object()) return WriteError(w, 400, kBadRequest);
      params = std::move(v.get_object());
    }
    if (std::string id = r.PathValue("id"); !id.empty()) params["id"] = id;
    for (auto it = params.begin(); it != params.end();) {
      bool keep = false;
      for (const char* k : kSupportFields) keep = keep || it->key() == k;
      it = keep ? std::next(it) : params.erase(it);
    }
    SupportAnswer a;
    {
      gateSeat seat(*gate, lim.parallel);
      if (!seat.held()) {
        return WriteError(w, 503, "Support-Server antwortet noch auf frühere Anfragen, bitte gleich noch einmal versuchen");
      }
      a = supportCall(s, action, params, lim);
    }
    if (a.status != 200) return WriteError(w, a.status, a.error);
    if (action == "create") s.LogAct(CurrentUser(r), "Support-Ticket erstellt");
    WriteRaw(w, 200, std::move(a.body));
  });
}

}  // namespace

Result<std::string> supportSecret(store::Store& st) {
  std::string secret;
  st.View([&](const store::Data& d) {
    if (auto it = d.Settings.find(kSecretKey); it != d.Settings.end()) secret = it->second;
  });
  if (!secret.empty()) return secret;
  auto raw = RandomBytes(kSupportSecretBytes);
  if (!raw) return std::unexpected(raw.error());
  const std::string fresh = HexLower(*raw);
  // Whoever stores first wins; a second first call takes the stored key.
  auto saved = st.Update([&](store::Data& d) -> Status {
    std::string& v = d.Settings[kSecretKey];
    if (v.empty()) v = fresh;
    secret = v;
    return {};
  });
  if (!saved) return std::unexpected(saved.error());
  return secret;
}

SupportAnswer supportCall(Server& s, std::string_view action, const boost::json::object& params,
                          const SupportLimits& lim) {
  if (!VendorConfigured()) {
    return {503, "", "Support nicht verfügbar: in diesem Panel ist kein Hersteller-Server eingestellt"};
  }
  auto secret = supportSecret(s.Store());
  if (!secret) return {500, "", secret.error().text};

  boost::json::object body;
  body["secret"] = *secret;
  body["product"] = ProductKind();
  body["hostname"] = hostName();
  body["version"] = Version;
  if (action == "create" || action == "reply") {
    store::Contact c;
    s.Store().View([&](const store::Data& d) { c = d.Contact; });
    body["contact"] = json::Parse(json::Marshal(c)).value();
  }
  for (const auto& kv : params) body[kv.key()] = kv.value();

  VendorRequest r;
  r.method = "POST";
  r.path = "/api/v1/tickets/" + std::string(action);
  r.body = json::Marshal(json::Value(std::move(body)));
  r.timeout_ms = lim.timeout_ms;
  r.max_bytes = lim.max_reply;
  r.follow_redirects = false;
  auto rep = VendorFetch(r);
  if (!rep) return {502, "", "Support-Server nicht erreichbar: " + rep.error().text};
  if (rep->status != 200) {
    std::string text = vendorError(rep->body);
    if (text.empty()) text = "Support-Server antwortet mit Status " + std::to_string(rep->status);
    return {refusalStatus(rep->status), "", std::move(text)};
  }
  // The reply goes to the browser byte for byte, but only when it is whole
  // and is JSON: the browser is promised a JSON document.
  if (rep->cut) return {502, "", "Support-Server antwortet mit mehr als 4 MiB"};
  if (!json::Parse(rep->body)) return {502, "", "Support-Server antwortet nicht mit JSON"};
  return {200, std::move(rep->body), ""};
}

void AddSupportRoutes(Server& s, Router& r, const SupportLimits& lim) {
  auto gate = std::make_shared<callGate>();
  r.Handle("GET /api/support", relay(s, gate, "list", false, lim), Exec::Pool);
  r.Handle("GET /api/support/{id}", relay(s, gate, "get", false, lim), Exec::Pool);
  r.Handle("POST /api/support", relay(s, gate, "create", true, lim), Exec::Pool);
  r.Handle("POST /api/support/{id}/reply", relay(s, gate, "reply", true, lim), Exec::Pool);
  r.Handle("POST /api/support/{id}/affected", relay(s, gate, "affected", true, lim), Exec::Pool);
  r.Handle("POST /api/support/{id}/close", relay(s, gate, "close", false, lim), Exec::Pool);
}

}  // namespace panel::web
