#include "pv/base/log.h"

#include <gtest/gtest.h>

namespace {

using pv::log::Filter;
using pv::log::Level;

TEST(LogFilter, MostSpecificDirectiveDecidesAndCoversTargetsBelow) {
  auto f = Filter::parse("warn,pellwick_transport=debug,pellwick_transport::p2p_probe=error");
  ASSERT_TRUE(f);
  struct Case {
    Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      {Level::info, "viewer_app_lib", false},
      {Level::warn, "viewer_app_lib", true},
      {Level::debug, "pellwick_transport", true},
      {Level::trace, "pellwick_transport", false},
      {Level::debug, "pellwick_transport::quic", true},
      {Level::warn, "pellwick_transport::p2p_probe", false},
      {Level::error, "pellwick_transport::p2p_probe", true},
      // A name that only shares a prefix is not below the target.
      {Level::debug, "pellwick_transport_extra", false},
  };
  for (const auto& c : cases) EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.target;
  EXPECT_EQ(f->max_level(), Level::debug);
}

TEST(LogFilter, DefaultIsInfoAndBadTextDoesNotParse) {
  Filter def;
  EXPECT_TRUE(def.enabled(Level::info, "anything"));
  EXPECT_FALSE(def.enabled(Level::debug, "anything"));
  for (const char* bad : {"loud", "x=", "=info", "info,pellwick=verbose"}) EXPECT_FALSE(Filter::parse(bad)) << bad;
}

TEST(LogFormat, FieldsFollowTheMessageInOrder) {
  auto line = pv::log::format_record(Level::warn, "viewer_app_lib", "invalid value; using default",
                                     {pv::log::field("key", std::string("PV_IDLE_TIMEOUT_SECS")),
                                      pv::log::quoted("value", "a\"b\n"), pv::log::field("count", 3)});
  auto rest = line.substr(line.find('Z') + 1);
  EXPECT_EQ(rest,
            "  WARN viewer_app_lib: invalid value; using default key=PV_IDLE_TIMEOUT_SECS value=\"a\\\"b\\n\" count=3");
}

}  // namespace
