// Any bytes as what a client sends on one connection: parsed, routed and
// answered exactly as the panel's TLS sessions do (without TLS), up to a few
// requests in a row. Nothing may crash or throw, and every reply must be
// well formed: header lines the client cannot shape, no cookie set from the
// request, a redirect that stays on this site.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/write.hpp>

#include "web/exchange.h"

namespace {

using namespace panel::web;
namespace ex = panel::web::exchange;
namespace http = boost::beast::http;

const Router& router() {
  static Router* r = [] {
    auto* r = new Router();
    // Handlers hand parts of the request back in headers: a value that could
    // split the reply must be caught on its way out.
    r->Handle("GET /echo/{v}", [](Request& q, Response& w) {
      w.Set("X-Echo", q.PathValue("v"));
      w.Set("X-Query", q.QueryValue("q"));
      w.Set("X-Cookie", q.Cookie("c"));
      w.Set("X-Header", q.Header("X-In"));
      w.body = q.path;
    }, Exec::Inline);
    BodyRule small;
    small.limit = 64;
    r->Handle("POST /small", [](Request& q, Response& w) {
      w.Set("X-Body", q.body);
      w.body = q.body;
    }, Exec::Pool, small);
    BodyRule picky;
    picky.admit = [](Request& q, Response& w) {
      if (q.Header("X-Requested-With") == "panel") return true;
      w.status = 403;
      return false;
    };
    r->Handle("PUT /picky/{rest...}", [](Request& q, Response& w) { w.body = q.body; }, Exec::Inline, picky);
    r->Handle("GET /throw", [](Request&, Response&) -> void { throw std::runtime_error("boom"); });
    r->Fallback([](Request&, Response& w) { w.static_body = "<!DOCTYPE html>"; });
    return r;
  }();
  return *r;
}

bool tokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Checks one serialized reply; aborts on a broken one.
void check(const std::string& wire) {
  size_t end = wire.find("\r\n\r\n");
  if (end == std::string::npos || !wire.starts_with("HTTP/1.1 ")) abort();
  std::string_view head(wire.data(), end);
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    size_t next = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) abort();
    for (char c : line.substr(0, colon)) {
      if (!tokenChar(c)) abort();
    }
    for (char c : line.substr(colon + 1)) {
      auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && u != '\t') || u == 0x7f) abort();
    }
    std::string_view name = line.substr(0, colon);
    if (name == "Set-Cookie") abort();
    if (name == "Location") {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      if (v.empty() || v[0] != '/' || (v.size() > 1 && (v[1] == '/' || v[1] == '\\'))) abort();
    }
    pos = next;
  }
}

void reply(std::shared_ptr<Response> res, bool head, bool keep_alive, bool* open) {
  std::optional<ex::Message> msg;
  *open = ex::Build(res, head, keep_alive, msg);
  std::ostringstream out;
  out << *msg;
  check(out.str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  char chunk[ex::kBodyChunk];
  bool open = true;
  for (int n = 0; n < 4 && open && !in.empty(); ++n) {
    ex::Parser p;
    ex::Configure(p);
    boost::system::error_code ec;
    std::string_view before = in;
    while (!p.is_header_done()) {
      size_t used = p.put(boost::asio::buffer(in.data(), in.size()), ec);
      in.remove_prefix(used);
      if (ec) break;
      if (used == 0) return 0;
    }
    if (ec == http::error::need_more) return 0;  // the client has not finished: it would wait
    if (ec) {
      int status = ex::RefusalStatus(ec, p, before);
      if (status == 0) return 0;
      auto res = std::make_shared<Response>();
      ex::Refuse(*res, status);
      reply(res, false, false, &open);
      return 0;
    }
    ex::Plan plan = ex::Prepare(router(), p, "192.0.2.1");
    if (plan.reply_now) {
      reply(plan.res, plan.head, plan.keep_alive, &open);
      continue;
    }
    ex::BodySink sink;
    if (sink.Open(*plan.body, *plan.req, p.content_length()) != ex::BodySink::Add::Ok) abort();  // no spool routes here
    bool refused = false;
    while (!p.is_done() && !refused) {
      auto& body = p.get().body();
      body.data = chunk;
      body.size = sizeof chunk;
      size_t used = p.put(boost::asio::buffer(in.data(), in.size()), ec);
      in.remove_prefix(used);
      size_t taken = sizeof chunk - body.size;
      if (taken > 0 && sink.Append(chunk, taken) != ex::BodySink::Add::Ok) {
        auto res = std::make_shared<Response>();
        ex::Refuse(*res, 413);
        reply(res, false, false, &open);
        return 0;
      }
      if (ec == http::error::need_buffer) {
        ec = {};
        continue;
      }
      if (ec == http::error::need_more) return 0;  // the body is not all there: the server would wait
      if (ec) {
        int status = ex::RefusalStatus(ec, p, {});
        if (status == 0) return 0;
        auto res = std::make_shared<Response>();
        ex::Refuse(*res, status);
        reply(res, false, false, &open);
        return 0;
      }
      if (used == 0 && !p.is_done()) return 0;
    }
    sink.Finish();
    ex::RunHandler(*plan.handler, *plan.req, *plan.res, "fuzz");
    ex::RemoveSpool(*plan.req);
    reply(plan.res, plan.head, plan.keep_alive, &open);
  }
  return 0;
}
