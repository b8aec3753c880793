#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "wire/encode.h"
#include "wire/json_writer.h"
#include "wire/topic.h"

namespace kavro::wire {
namespace {

TEST(JsonNumber, GoForms) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0.5, "0.5"},
      {250, "250"},
      {12.5, "12.5"},
      {0, "0"},
      {-0.0, "-0"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {0.000123, "0.000123"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {-1.25e-10, "-1.25e-10"},
      {1.2345678806304932, "1.2345678806304932"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(appendJsonNumber(out, c.v)) << c.want;
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonNumber, JustBelowPlainRangeUsesExponent) {
  std::string out;
  ASSERT_TRUE(appendJsonNumber(out, std::nextafter(1e-6, 0.0)));
  EXPECT_TRUE(out.starts_with("9.99") && out.ends_with("e-7")) << out;
}

TEST(JsonNumber, NonFiniteFails) {
  struct Case {
    double v;
    const char* msg;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    auto st = appendJsonNumber(out, c.v);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.msg);
  }
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\x7f", "\"\x7f\""},
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", "\"h\xC3\xA9llo \xF0\x9F\x98\x80\""},
      {"\xff", R"("\ufffd")"},
      {"a\xE2\x82", R"("a\ufffd\ufffd")"},                    // truncated sequence: one per byte
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(Topic, Sanitize) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" my host/a+b#c ", "my_host_a_b_c"},
      {"", ""},
      {"   ", ""},
      {"a\tb", "a\tb"},
      {"\xC2\xA0x\xC2\x85", "x"},          // U+00A0, U+0085
      {"\xE3\x80\x80x\xE2\x80\x89", "x"},  // U+3000, U+2009
      {"\t\n\v\f\rx\r", "x"},
      {"$dev.ICE", "$dev.ICE"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},  // zero-width space is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeTopicPart(c.in), c.want) << c.in;
}

TEST(Topic, Build) {
  EXPECT_EQ(BuildTopic({"metrics", "process", "", "chrome.exe/42", "cpu_percent"}),
            "metrics/process/chrome.exe_42/cpu_percent");
  EXPECT_EQ(BuildTopic({"a", " ", "b"}), "a//b");
  EXPECT_EQ(BuildTopic(std::vector<std::string>{}), "");
  EXPECT_EQ(BuildTopic({"", ""}), "");
}

TEST(Topic, Render) {
  struct Case {
    const char *tmpl, *host, *device, *metric, *want;
  } cases[] = {
      {"metrics/$host/$device/$metric", "my pc", "disk", "used", "metrics/my_pc/disk/used"},
      {"status/$host", "box1", "", "", "status/box1"},
      {"status/$host/$device", "box1", "", "", "status/box1/"},
      {"x/$hostname", "h", "", "", "x/hname"},
      {"$host/$metric", "$device", "dev", "m", "$device/m"},
      {"a+#/$", "h", "d", "m", "a+#/$"},
      {"$$host$", "h", "d", "m", "$h$"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(renderTopic(c.tmpl, c.host, c.device, c.metric), c.want) << c.tmpl;
  }
}

TEST(Encode, MetricPayloadAndTopic) {
  Metric m{.Device = "cpu", .Name = "usage", .Value = 12.5, .Unit = "p<t", .Source = "hoststats"};
  m.Timestamp = SystemTime(std::chrono::nanoseconds(1'234'567'800));
  Encoded e;
  ASSERT_TRUE(encodeMetric(e, m, "metrics/$host/$device/$metric", "box 1", SystemTime{}));
  EXPECT_EQ(e.topic, "metrics/box_1/cpu/usage");
  EXPECT_EQ(e.payload, R"({"value":12.5,"ts":1234,"unit":"p\u003ct","source":"hoststats"})");
}

TEST(Encode, UnsetTimestampUsesNowAndTopicOverride) {
  Metric m{.Device = "d", .Name = "n", .Value = 1};
  m.Topic = "raw topic/+/#";
  Encoded e;
  ASSERT_TRUE(encodeMetric(e, m, "ignored", "h", SystemTime(std::chrono::milliseconds(99))));
  EXPECT_EQ(e.topic, "raw topic/+/#");
  EXPECT_EQ(e.payload, R"({"value":1,"ts":99,"unit":"","source":""})");
}

TEST(Encode, NanFailsWithoutOutput) {
  Metric m{.Device = "d", .Name = "n", .Value = std::nan("")};
  Encoded e;
  auto st = encodeMetric(e, m, "t", "h", SystemTime{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: unsupported value: NaN");
  EXPECT_TRUE(e.payload.empty());
}

struct TwoFields : Payload {
  Status writeJson(JsonWriter& w) const override {
    w.beginObject();
    w.integer("pid", -3);
    w.string("name", "x");
    w.endObject();
    return {};
  }
};

TEST(Encode, PayloadRecordReplacesValuePayload) {
  Metric m{.Device = "d", .Name = "$info", .Value = 0};
  m.Payload = std::make_shared<TwoFields>();
  Encoded e;
  ASSERT_TRUE(encodeMetric(e, m, "$device/$metric", "h", SystemTime{}));
  EXPECT_EQ(e.payload, R"({"pid":-3,"name":"x"})");
  EXPECT_EQ(e.topic, "d/$info");
}

TEST(Encode, StatusAndMillis) {
  std::string out;
  ASSERT_TRUE(statusPayload(out, "online", 1700000000123));
  EXPECT_EQ(out, R"({"status":"online","ts":1700000000123})");
  EXPECT_EQ(unixMillis(SystemTime(std::chrono::nanoseconds(1'234'567'800))), 1234);
  EXPECT_EQ(renderStatusTopic("status/$host/$device$metric", "b x"), "status/b_x/");
}

}  // namespace
}  // namespace kavro::wire
