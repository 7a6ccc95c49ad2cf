/*
 * Checks ObjectMembers through flat, which joins members as "key=rawvalue;" so that order,
 * repeated keys and the exact raw text show up in one string.
 */
#include "net/json_members.h"

#include <gtest/gtest.h>

namespace panel::net {
namespace {

std::string flat(std::string_view text) {
  auto m = ObjectMembers(text);
  // This marker keeps "not an object" apart from the empty string that "{}" gives.
  if (!m) return "(not an object)";
  std::string out;
  for (const auto& x : *m) out += x.key + "=" + std::string(x.value) + ";";
  return out;
}

TEST(ObjectMembers, DocumentOrderRepeatsAndNesting) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"b":1,"a":[1,{"x":"]"}],"b":"z"})", R"(b=1;a=[1,{"x":"]"}];b="z";)"},
      {R"(  { "k\"ey" : "v\\\"}" , "n":null,"o":{}} )", R"(k"ey="v\\\"}";n=null;o={};)"},
      {R"({"\u00e4":true})", "ä=true;"},
      {"{}", ""},
      {"[1,2]", "(not an object)"},
      {"\"x\"", "(not an object)"},
      {"", "(not an object)"},
  };
  // The second case shows both halves of the rule: the escaped quote in the key is decoded, while
  // the value's escapes stay as raw text.
  for (const auto& c : cases) EXPECT_EQ(flat(c.text), c.want) << c.text;
}

// Never reads past the end, even of text that is not valid JSON.
TEST(ObjectMembers, BrokenTextStaysInBounds) {
  // Inputs cut off inside a key, after a colon, inside a string or array, without a colon, or
  // after a comma; the results are ignored, and only staying within bounds is tested.
  for (const char* t : {R"({"a)", R"({"a":)", R"({"a":"x)", R"({"a":[1,)", R"({"a" 1})", R"({"a":1,)"})
    (void)ObjectMembers(t);
}

}  // namespace
}  // namespace panel::net
