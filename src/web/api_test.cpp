/*
 * Tests the JSON reply and request helpers and the job watcher. The item struct gives the codec
 * its json visitor. The tests check escaping, headers, decoding of the first value only, the body
 * limit, and the poll and callback counts of RunJobWatch with injected wait and get functions.
 */
#include "web/api.h"

#include <gtest/gtest.h>

#include "web/server.h"

namespace panel::web {
namespace {

struct item {
  std::string Name;
  int64_t Count = 0;
  template <class V>
  void json(V& v) {
    v("name", Name);
    v("count", Count);
  }
};

TEST(WriteJSON, EscapesHtmlEndsWithNewlineAndIsNeverCached) {
  Response w;
  WriteJSON(w, 202, item{"<b>&", 3});
  EXPECT_EQ(w.status, 202);
  EXPECT_EQ(w.body, "{\"name\":\"\\u003cb\\u003e\\u0026\",\"count\":3}\n");
  EXPECT_EQ(w.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.Get("Cache-Control"), "no-store");

  Response f;
  WriteError(f, 404, "Job nicht gefunden");
  EXPECT_EQ(f.status, 404);
  EXPECT_EQ(f.body, "{\"error\":\"Job nicht gefunden\"}\n");

  Response raw;
  WriteRaw(raw, 200, "{\"a\":1}");
  // WriteRaw passes the data unchanged and adds no newline.
  EXPECT_EQ(raw.body, "{\"a\":1}");
  EXPECT_EQ(raw.Get("Content-Type"), "application/json");
  EXPECT_EQ(raw.Get("Cache-Control"), "no-store");
}

TEST(ReadJSON, FirstValueWithinTheLimit) {
  // Besides accepted bodies, the cases reject an empty or truncated body, a string or fraction for
  // an integer, and an array at the top level, each with the kBadRequest text.
  struct {
    std::string body;
    bool ok;
    const char* name;
  } cases[] = {
      {R"({"name":"a","count":2})", true, "a"},
      {R"({"NAME":"b","extra":[1,2]})", true, "b"},     // any letter case, unknown keys
      {"  \n{\"name\":\"c\"} trailing junk", true, "c"},  // only the first value counts
      {R"({"name":"d"}{"name":"e"})", true, "d"},
      {"", false, ""},
      {"{\"name\":", false, ""},
      {R"({"count":"3"})", false, ""},  // text for a number
      {R"({"count":1.5})", false, ""},
      {"[1,2]", false, ""},
  };
  for (const auto& c : cases) {
    Request r;
    r.body = c.body;
    item it;
    auto st = ReadJSON(r, it);
    EXPECT_EQ(bool(st), c.ok) << c.body;
    if (st) EXPECT_EQ(it.Name, c.name) << c.body;
    else EXPECT_EQ(st.error().text, "ungültige Anfrage");
  }
}

TEST(ReadJSON, BodyOverOneMiBIsRefused) {
  Request r;
  r.body = R"({"name":"x"})";
  // Padding with spaces to exactly kMaxBody bytes is still accepted, and one more byte is refused
  // before parsing.
  r.body.resize(kMaxBody, ' ');
  item it;
  EXPECT_TRUE(ReadJSON(r, it));
  r.body.push_back(' ');
  EXPECT_FALSE(ReadJSON(r, it));
}

TEST(JobWatch, CallbackOnceWhenTheJobEnds) {
  // In "ends done", three running answers are followed by done on the fourth poll, giving one
  // callback. With max_polls 5, a job still running stops the watch after five polls with no
  // callback. An agent error on the third poll ends it with no callback.
  struct {
    const char* name;
    int running_polls;  // polls answered "running" before the end
    bool agent_error;
    int max_polls;
    int want_calls, want_polls;
  } cases[] = {
      {"ends done", 3, false, 4800, 1, 4},
      {"ends at the last poll", 4, false, 5, 1, 5},
      {"runs longer than the watch", 10, false, 5, 0, 5},
      {"agent error ends the watch", 2, true, 4800, 0, 3},
  };
  for (const auto& c : cases) {
    int polls = 0, waits = 0, calls = 0;
    JobWatch w;
    w.max_polls = c.max_polls;
    w.wait = [&] { ++waits; };
    // Asserts that the watcher passes the job id through unchanged.
    w.get = [&](const std::string& id) -> Result<Job> {
      EXPECT_EQ(id, "17-1");
      ++polls;
      Job j;
      j.ID = id;
      if (polls <= c.running_polls) j.Status = "running";
      else if (c.agent_error) return panel::Fail("Job nicht gefunden (Agent neu gestartet?)");
      else j.Status = "done";
      return j;
    };
    RunJobWatch("17-1", w, [&](const Job& j) {
      ++calls;
      EXPECT_EQ(j.Status, "done");
    });
    EXPECT_EQ(calls, c.want_calls) << c.name;
    EXPECT_EQ(polls, c.want_polls) << c.name;
    // The count of waits equals the count of polls, so the first poll waits too.
    EXPECT_EQ(waits, polls) << c.name << ": every poll is preceded by a wait";
  }
}

}  // namespace
}  // namespace panel::web
