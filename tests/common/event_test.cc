/*
 * Checks that serializeEvent turns a map into one compact JSON line and gives no value for what it
 * cannot represent.
 */
#include "common/event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace corvena {
namespace {

TEST(EventSerialization, WritesEveryAllowedKindCompactly) {
  Event event = makeEvent("state");
  event["recording"] = true;
  event["signed"] = int64_t{-5};
  // The largest 64-bit value would lose its last digits if it passed through a double.
  event["unsigned"] = std::numeric_limits<uint64_t>::max();
  event["ratio"] = 0.25;
  event["list"] = Event::array({1, "two"});
  event["nested"] = Event{{"inner", "x"}};
  const auto line = serializeEvent(event);
  ASSERT_TRUE(line.has_value());
  // Keys come out in sorted order, not in the order they were set, so list precedes recording.
  EXPECT_EQ(*line, R"({"event":"state","list":[1,"two"],"nested":{"inner":"x"},"ratio":0.25,)"
                   R"("recording":true,"signed":-5,"unsigned":18446744073709551615})");
}

TEST(EventSerialization, EscapesLineBreaksSoOneEventIsOneLine) {
  Event event = makeEvent("warn");
  event["message"] = "first\nsecond\r";
  const auto line = serializeEvent(event);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->find('\n'), std::string::npos);
  EXPECT_EQ(line->find('\r'), std::string::npos);
  // Parsing back shows that the line breaks were escaped and not dropped.
  EXPECT_EQ(Event::parse(*line)["message"], "first\nsecond\r");
}

TEST(EventSerialization, RejectsValuesThatCannotBeRepresented) {
  const struct {
    const char* name;
    Event value;
  } cases[] = {
      {"nan", std::nan("")},
      {"infinity", std::numeric_limits<double>::infinity()},
      {"null", nullptr},
      {"invalid utf-8", std::string("\xff\xfe")},
      {"nan inside array", Event::array({1.0, std::nan("")})},
      {"null inside map", Event{{"k", nullptr}}},
      {"bytes", Event::binary({1, 2, 3})},
  };
  for (const auto& c : cases) {
    Event event = makeEvent("x");
    // One bad value, even inside a nested array or map, rejects the whole event instead of being
    // left out or written as null.
    event["bad"] = c.value;
    EXPECT_FALSE(serializeEvent(event).has_value()) << c.name;
  }
}

TEST(EventSerialization, RejectsAnythingButAMap) {
  // An array or a bare string may be valid JSON but is no event.
  EXPECT_FALSE(serializeEvent(Event::array({"event"})).has_value());
  EXPECT_FALSE(serializeEvent(Event("ready")).has_value());
}

}  // namespace
}  // namespace corvena
