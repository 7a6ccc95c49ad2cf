/*
 * Checks the JSON encoder and decoder against exact expected texts. The test types inner and outer
 * list their fields through a json template that calls the visitor once per field, with its key
 * and an optional flag. The tests pass these types to Marshal, MarshalIndent and Unmarshal.
 * Encoding cases pin escaping, number form, key order and the empty-value flags. Decoding cases
 * pin key matching, untouched fields and which inputs must fail.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace panel::json {
namespace {

struct inner {
  std::string A;
  int64_t N = 0;
  template <class V>
  void json(V& v) {
    v("a", A);
    v("n", N, kOmitEmpty);
  }
};

struct outer {
  std::string Name;
  bool Flag = false;
  int Count = 0;
  double Ratio = 0;
  Time When;
  std::vector<inner> Items;
  std::map<std::string, std::string> Tags;
  std::optional<inner> Ptr;
  Raw Extra;
  template <class V>
  void json(V& v) {
    v("name", Name);
    v("flag", Flag, kOmitEmpty);
    v("count", Count);
    v("ratio", Ratio);
    v("when", When, kOmitEmpty);
    v("items", Items, kNullEmpty);
    v("tags", Tags, kOmitEmpty);
    v("ptr", Ptr, kOmitEmpty);
    v("extra", Extra, kOmitEmpty);
  }
};

TEST(Json, EncodesLikeTheStoredFiles) {
  outer o;
  o.Name = "<a&b>\u2028";
  o.Ratio = 19.5;
  // In this expectation kNullEmpty writes the empty vector as null, and kOmitEmpty drops false,
  // the empty map, the empty optional and the empty Raw. The zero Time under kOmitEmpty is still
  // written.
  EXPECT_EQ(Marshal(o),
            R"({"name":"\u003ca\u0026b\u003e\u2028","count":0,"ratio":19.5,"when":"0001-01-01T00:00:00Z","items":null})");
  o.Items = {{"x", 0}, {"y", 2}};
  o.Tags = {{"b", "2"}, {"a", "1"}};
  // The map was filled b then a but prints a then b, and the first item's n of 0 is left out by
  // its kOmitEmpty flag.
  EXPECT_EQ(MarshalIndent(o),
            "{\n  \"name\": \"\\u003ca\\u0026b\\u003e\\u2028\",\n  \"count\": 0,\n  \"ratio\": 19.5,\n"
            "  \"when\": \"0001-01-01T00:00:00Z\",\n  \"items\": [\n    {\n      \"a\": \"x\"\n    },\n"
            "    {\n      \"a\": \"y\",\n      \"n\": 2\n    }\n  ],\n  \"tags\": {\n    \"a\": \"1\",\n"
            "    \"b\": \"2\"\n  }\n}");
  EXPECT_EQ(Marshal(std::vector<int>{}), "[]");
  EXPECT_EQ(Marshal(std::map<std::string, int>{}), "{}");
}

TEST(Json, NumbersInShortestForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{19.5, "19.5"}, {1e21, "1e+21"}, {1e20, "100000000000000000000"}, {0.1, "0.1"},
               {1e-7, "1e-7"},  {-2, "-2"},     {0, "0"},                      {123456789.25, "123456789.25"}};
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.v), c.want) << c.v;
}

TEST(Json, ControlCharsAndInvalidUTF8) {
  EXPECT_EQ(Marshal(std::string("a\x01\n\t\"\\")), R"("a\u0001\n\t\"\\")");
  EXPECT_EQ(Marshal(std::string("\xff" "ä")), "\"\\ufffdä\"");
}

TEST(Json, DecodesCaseInsensitivelyAndIgnoresUnknownKeys) {
  outer o;
  o.Count = 7;
  ASSERT_TRUE(Unmarshal(R"({"NAME":"x","Ratio":2,"unknown":[1,2],"items":[{"A":"q","n":3}],"ptr":{"a":"p"},
                            "extra":{"k":1.5e1,"s":"<"},"when":"2024-05-01T10:00:00.5+02:00"})",
                        o));
  EXPECT_EQ(o.Name, "x");
  EXPECT_EQ(o.Count, 7);  // missing key leaves the value
  EXPECT_EQ(o.Ratio, 2);
  ASSERT_EQ(o.Items.size(), 1u);
  EXPECT_EQ(o.Items[0].N, 3);
  ASSERT_TRUE(o.Ptr.has_value());
  EXPECT_EQ(o.Ptr->A, "p");
  // Raw keeps the value as text but re-encoded: 1.5e1 becomes 15 and < is escaped.
  EXPECT_EQ(o.Extra.text, R"({"k":15,"s":"\u003c"})");
  EXPECT_EQ(o.When.Format(), "2024-05-01T10:00:00.5+02:00");
  // last matching key wins
  ASSERT_TRUE(Unmarshal(R"({"Name":"a","name":"b"})", o));
  EXPECT_EQ(o.Name, "b");
}

TEST(Json, TypeMismatchesAreErrors) {
  // Each must fail: for count, a quoted number, a fraction, an exponent or a value past int; wrong
  // kinds for other fields; a top-level array; cut-off or empty input.
  const char* bad[] = {R"({"count":"1"})", R"({"count":1.5})", R"({"count":1e2})", R"({"count":3000000000})",
                       R"({"name":5})",    R"({"flag":"true"})", R"({"items":{}})", R"({"when":"yesterday"})",
                       R"([1])",           "{",               ""};
  for (const char* b : bad) {
    outer o;
    EXPECT_FALSE(Unmarshal(b, o).has_value()) << b;
  }
  outer o;
  EXPECT_TRUE(Unmarshal(R"({"count":null,"name":null})", o).has_value());
}

}  // namespace
}  // namespace panel::json
