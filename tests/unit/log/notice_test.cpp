#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "support/log_capture.h"

namespace kavro::log {
namespace {

TEST(Notice, GoesToTheLogAndTheSink) {
  kavro::testing::LogCapture capture;
  std::vector<std::pair<Notice, std::string>> got;
  setNoticeSink([&](Notice kind, std::string_view text) { got.emplace_back(kind, text); });
  notice(Notice::kInfo, "service kavro-metrics started");
  notice(Notice::kWarning, "config: other users can read x");
  line("mqtt: an ordinary line");
  setNoticeSink(nullptr);
  notice(Notice::kError, "after the sink is gone");

  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(Notice::kInfo, std::string("service kavro-metrics started")));
  EXPECT_EQ(got[1].first, Notice::kWarning);
  for (const char* want :
       {"service kavro-metrics started", "mqtt: an ordinary line", "after the sink is gone"}) {
    EXPECT_TRUE(capture.contains(want)) << want;
  }
}

TEST(NoticeDeathTest, FatalIsAnErrorNotice) {
  EXPECT_EXIT(
      {
        setNoticeSink([](Notice kind, std::string_view text) {
          if (kind == Notice::kError)
            std::fprintf(stderr, "sink got error <%.*s>\n", static_cast<int>(text.size()),
                         text.data());
        });
        fatal("config load failed: bad");
      },
      ::testing::ExitedWithCode(1), "sink got error <config load failed: bad>");
}

}  // namespace
}  // namespace kavro::log
