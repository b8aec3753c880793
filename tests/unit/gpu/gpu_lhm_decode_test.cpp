// The sensor-tree decoder: what a document may cost, and the JSON it reads.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "providers/gpu_lhm_parse.h"

namespace kavro::providers::lhm {
namespace {

// `[item,item,...]` with `n` items.
std::string array(const std::string& item, std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) s += ',';
    s += item;
  }
  return s + "]";
}

// `{"Children":[item,item,...]}` with `n` items.
std::string list(const std::string& item, std::size_t n) {
  return R"({"Children":)" + array(item, n) + "}";
}

// A chain of `levels` nodes, each the only child of the one above.
std::string chain(std::size_t levels, const std::string& open) {
  std::string s;
  for (std::size_t i = 1; i < levels; ++i) s += open;
  s += "{}";
  for (std::size_t i = 1; i < levels; ++i) s += "]}";
  return s;
}

std::size_t countNodes(const LHMNode& root) {
  std::size_t n = 0;
  std::vector<const LHMNode*> stack{&root};
  while (!stack.empty()) {
    const LHMNode* x = stack.back();
    stack.pop_back();
    ++n;
    for (const auto& c : x->Children) stack.push_back(&c);
  }
  return n;
}

TEST(GpuLhmDecode, NodeLimitAndWhatCostsNothing) {
  const std::string tooMany = "the document holds more than 32768 nodes";
  const std::size_t kMany = 2 * kMaxNodes;  // more than the limit if each counted
  struct Case {
    const char* what;
    std::string doc;
    std::size_t nodes;  // root included; 0 when the document fails
    std::string error;
  } cases[] = {
      {"empty objects", list("{}", kMany), 1, ""},
      {"nulls", list("null", kMany), 1, ""},
      {"elements that decode to an empty node",
       list(R"({"Children":[],"Text":"","id":0,"Foo":[1,{"a":"b"}],"Min":null})", kMany), 1, ""},
      {"empty chains at the nesting bound", list(chain(4999, R"({"Children":[)"), 4), 1, ""},
      {"nodes up to the limit", list(R"({"id":1})", kMaxNodes - 1), kMaxNodes, ""},
      {"one node more", list(R"({"id":1})", kMaxNodes), 0, tooMany},
      {"nodes a repeated key replaces still count",
       R"({"Children":)" + array(R"({"Text":"a"})", kMaxNodes / 2) + R"(,"Children":)" +
           array(R"({"Text":"a"})", kMaxNodes / 2) + "}",
       0, tooMany},
      {"a chain at the nesting bound", chain(4999, R"({"id":1,"Children":[)"), 4998, ""},
      {"a chain deeper than the bound", chain(5001, R"({"id":1,"Children":[)"), 0,
       "exceeded max depth"},
      {"a content-free chain deeper than the bound", chain(5001, R"({"Children":[)"), 0,
       "exceeded max depth"},
      {"an empty node's child makes it a node", list(R"({"Children":[{"Text":"x"}]})", 3), 7, ""},
  };
  for (const auto& c : cases) {
    auto got = decodeSensorTree(c.doc);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
      EXPECT_EQ(countNodes(*got), c.nodes) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().message(), c.error) << c.what;
    }
  }
}

TEST(GpuLhmDecode, LongStringsAreHeldOnce) {
  // Decoded straight into their field at their own size, and not kept at all
  // under keys nobody reads.
  const std::string big(4u << 20, 'x');
  auto got = decodeSensorTree(R"({"RawValue":")" + big + R"(","Text":")" + big + "\"}");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Text, big);
  EXPECT_LT(got->Text.capacity(), big.size() + 64);

  // Escapes make the text shorter than the document; never longer.
  got = decodeSensorTree(R"({"Value":"\u0031,5 \u0047B","Type":"\/\"\\\b\f\n\r\t"})");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Value, "1,5 GB");
  EXPECT_EQ(got->Type, "/\"\\\b\f\n\r\t");
}

TEST(GpuLhmDecode, JsonAsTheStandardHasIt) {
  struct Case {
    std::string doc;
    bool ok;
    std::string text;  // the root's Text when ok
  } cases[] = {
      {"\xEF\xBB\xBF{\"Text\":\"bom\"}", true, "bom"},
      {" \t\r\n{ \"Text\" : \"ws\" } \n", true, "ws"},
      {R"({"Text":"\u00e9\u20ac\ud83d\ude00"})", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"{\"Text\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\"}", true,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F"},
      {R"({"Text":"nul\u0000"})", true, std::string("nul\0", 4)},
      {R"({"te\u0078t":"escaped key"})", true, "escaped key"},
      {R"({"x":[1,-0,2.5e-3,1E+2,-1.5,1e-400,18446744073709551616,true,false,null,{"a":[]}],)"
       R"("Text":"after skipped values"})",
       true, "after skipped values"},
      {R"({"x":1.7976931348623157e308,"Text":"largest double"})", true, "largest double"},
      {R"({"x":1e309})", false, ""},  // beyond a double: an error, as before
      {R"({"x":-1e400})", false, ""},
      {R"({"Text":"\ud83d"})", false, ""},  // unpaired surrogates
      {R"({"Text":"\ude00"})", false, ""},
      {R"({"Text":"\ud83d\u0041"})", false, ""},
      {"{\"Text\":\"\xC0\x80\"}", false, ""},          // overlong
      {"{\"Text\":\"\xED\xA0\x80\"}", false, ""},      // an encoded surrogate
      {"{\"Text\":\"\xF4\x90\x80\x80\"}", false, ""},  // beyond U+10FFFF
      {"{\"Text\":\"\xE2\x82\"}", false, ""},          // cut short
      {"{\"Text\":\"tab\there\"}", false, ""},         // a raw control character
      {R"({"Text":"\x41"})", false, ""},
      {R"({"Text":"\u12"})", false, ""},
      {R"({"Text":"open)", false, ""},
      {R"({"x":01})", false, ""},
      {R"({"x":1.})", false, ""},
      {R"({"x":.5})", false, ""},
      {R"({"x":+1})", false, ""},
      {R"({"x":1e})", false, ""},
      {R"({"x":-})", false, ""},
      {R"({"x":NaN})", false, ""},
      {R"({"x":tru})", false, ""},
      {R"({"x":[1,]})", false, ""},
      {R"({"x":1,})", false, ""},
      {R"({"x" 1})", false, ""},
      {R"({x:1})", false, ""},
      {R"({"x":1} {})", false, ""},
      {std::string("{}\0", 3), false, ""},
      {"{} // comment", false, ""},
      {"\xEF\xBB{}", false, ""},
      {"   ", false, ""},
  };
  for (const auto& c : cases) {
    auto got = decodeSensorTree(c.doc);
    EXPECT_EQ(got.has_value(), c.ok) << c.doc;
    if (got && c.ok) EXPECT_EQ(got->Text, c.text) << c.doc;
    if (!got && !c.ok) EXPECT_FALSE(got.error().message().empty()) << c.doc;
  }
  EXPECT_EQ(decodeSensorTree(R"({"Text":"a"} x)").error().message(),
            "invalid JSON at byte 13: data after the document");
}

TEST(GpuLhmDecode, IdsAsSixtyFourBitIntegers) {
  struct Case {
    const char* doc;
    int64_t id;
    const char* error;
  } cases[] = {
      {R"({"id":9223372036854775807})", INT64_MAX, nullptr},
      {R"({"id":-9223372036854775808})", INT64_MIN, nullptr},
      {R"({"id":-0})", 0, nullptr},
      {R"({"id":9223372036854775808})", 0, R"("id" holds a number out of range, want an integer)"},
      {R"({"id":-9223372036854775809})", 0, R"("id" holds a number, want an integer)"},
      {R"({"id":1.0})", 0, R"("id" holds a number, want an integer)"},
  };
  for (const auto& c : cases) {
    auto got = decodeSensorTree(c.doc);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << c.doc << ": " << got.error().message();
      EXPECT_EQ(got->ID, c.id) << c.doc;
    } else {
      ASSERT_FALSE(got.has_value()) << c.doc;
      EXPECT_EQ(got.error().message(), c.error) << c.doc;
    }
  }
}

}  // namespace
}  // namespace kavro::providers::lhm
