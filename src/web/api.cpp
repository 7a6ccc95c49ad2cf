#include "web/api.h"

#include <boost/json/stream_parser.hpp>

namespace panel::web {

void WriteJSONText(Response& w, int status, std::string text) {
  w.status = status;
  w.Set("Content-Type", "application/json; charset=utf-8");
  w.Set("Cache-Control", "no-store");
  text += '\n';
  w.body = std::move(text);
}

void WriteError(Response& w, int status, std::string_view message) {
  json::Encoder e;
  e.BeginObject();
  e.Key("error");
  e.String(message);
  e.EndObject();
  WriteJSONText(w, status, std::move(e.out()));
}

int ErrorStatus(const Error& e, Op op) {
  if (e.kind == ErrorKind::NotFound) return 404;
  if (e.kind == ErrorKind::Denied) return 403;
  if (op == Op::Read) return 502;
  if (op == Op::Change) return 400;
  switch (e.kind) {
    case ErrorKind::Unavailable:
      return 502;
    case ErrorKind::Internal:
      return 500;
    default:
      return 400;
  }
}

void WriteError(Response& w, const Error& e, Op op) { WriteError(w, ErrorStatus(e, op), e.text); }

void WriteRaw(Response& w, int status, std::string data) {
  w.status = status;
  w.Set("Content-Type", "application/json");
  w.Set("Cache-Control", "no-store");
  w.body = data.empty() ? std::string("null") : std::move(data);
}

Status ReadJSONValue(const Request& r, json::Value& out) {
  // A body over the limit is refused as a whole; within it only the first
  // JSON value counts and whatever follows is not looked at.
  if (r.body.size() > kMaxBody) return Fail(kBadRequest);
  boost::json::stream_parser p;
  boost::system::error_code ec;
  std::string_view body = r.body;
  // skip leading white space the way a streaming decoder does
  size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
  body.remove_prefix(i);
  p.write_some(body.data(), body.size(), ec);
  if (ec) return Fail(kBadRequest);
  if (!p.done()) {
    p.finish(ec);
    if (ec || !p.done()) return Fail(kBadRequest);
  }
  out = p.release();
  return {};
}

}  // namespace panel::web
