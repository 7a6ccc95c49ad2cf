#include "web/exchange.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

#include <memory>
#include <string>

namespace panel::web::exchange {
namespace {

// A parser that has taken the header of text (and whatever body follows).
std::unique_ptr<Parser> parsed(const std::string& text) {
  auto p = std::make_unique<Parser>();
  Configure(*p);
  boost::system::error_code ec;
  p->eager(false);
  p->put(boost::asio::buffer(text.data(), text.size()), ec);
  EXPECT_TRUE(p->is_header_done()) << ec.message();
  return p;
}

// A route behind an access check gets it as its admission check: a client
// without access is answered on the header, before a byte of its body, and
// the connection closes since the body was never read.
TEST(Prepare, GuardedRoutesAreCheckedBeforeTheBody) {
  int checks = 0, runs = 0;
  Router r;
  AccessCheck deny = [&](Request&, Response& w) {
    ++checks;
    w.status = 401;
    return false;
  };
  AccessCheck allow = [&](Request& q, Response&) {
    ++checks;
    q.user = "admin";
    return true;
  };
  r.Handle("POST /closed", Guarded{deny, [&](Request&, Response&) { ++runs; }});
  r.Handle("POST /open", Guarded{allow, [&](Request&, Response&) { ++runs; }});

  auto p = parsed("POST /closed HTTP/1.1\r\nHost: x\r\nContent-Length: 900000\r\n\r\n");
  Plan plan = Prepare(r, *p, "192.0.2.1");
  EXPECT_TRUE(plan.reply_now);
  EXPECT_FALSE(plan.keep_alive);
  EXPECT_EQ(plan.res->status, 401);
  EXPECT_EQ(checks, 1);

  p = parsed("POST /open HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  plan = Prepare(r, *p, "192.0.2.1");
  ASSERT_FALSE(plan.reply_now);
  EXPECT_TRUE(plan.req->admitted);
  EXPECT_EQ(plan.req->user, "admin");
  RunHandler(*plan.handler, *plan.req, *plan.res, "test");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(checks, 2) << "a request admitted on its header is not checked twice";

  // Called without the front door, the handler checks by itself.
  Request direct;
  direct.method = "POST";
  direct.path = "/closed";
  Response w;
  (*r.Find(direct).handler)(direct, w);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(w.status, 401);
}

// Bodies held in memory share one budget: a body past it is refused (Busy),
// and what a request held comes back when the request is gone, whether its
// length was declared or it came in chunks.
TEST(BodySink, BodiesInMemoryShareOneBudget) {
  SetBodyBudgetForTest(64 << 10);
  const size_t base = BodyBudgetInUse();
  BodyRule rule;  // 1 MiB, in memory
  {
    auto a = std::make_shared<Request>(), b = std::make_shared<Request>(), c = std::make_shared<Request>();
    BodySink sa, sb, sc;
    EXPECT_EQ(sa.Open(rule, *a, 40 << 10), BodySink::Add::Ok);
    EXPECT_EQ(sb.Open(rule, *b, 40 << 10), BodySink::Add::Busy);
    EXPECT_EQ(BodyBudgetInUse(), base + (40 << 10));

    // Without a declared length the share grows piece by piece.
    EXPECT_EQ(sc.Open(rule, *c, boost::none), BodySink::Add::Ok);
    const std::string piece(8 << 10, 'x');
    BodySink::Add got = BodySink::Add::Ok;
    int pieces = 0;
    while (got == BodySink::Add::Ok && pieces < 100) {
      got = sc.Append(piece.data(), piece.size());
      if (got == BodySink::Add::Ok) ++pieces;
    }
    EXPECT_EQ(got, BodySink::Add::Busy);
    EXPECT_GE(pieces, 1);
    EXPECT_LE(BodyBudgetInUse(), base + (64 << 10));

    a.reset();
    EXPECT_EQ(sb.Open(rule, *b, 48 << 10), BodySink::Add::Busy) << "c still holds its share";
    c.reset();
    EXPECT_EQ(sb.Open(rule, *b, 48 << 10), BodySink::Add::Ok);
  }
  EXPECT_EQ(BodyBudgetInUse(), base);
  SetBodyBudgetForTest(0);
}

}  // namespace
}  // namespace panel::web::exchange
