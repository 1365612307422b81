// The matching rules: the marker line, the older recording link, the reminder marker URL, and
// how payload fields read.
#include "reminders-helper/markers.h"
#include "reminders-helper/payload.h"

#include <gtest/gtest.h>

namespace corvena::reminders {
namespace {

// The upper-case digits matter: marker and link text is compared character for character, so the
// same id in lower case does not match an event, although isCanonicalUuid accepts both forms.
constexpr const char* kId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

struct LinkCase {
  // Becomes the last part of the test's name, so it must be unique within its table and hold only
  // letters, digits and underscores.
  const char* name;
  std::string url;
  // No value means the URL is not a recording link; an empty string means it is one whose sync_id
  // is empty or has no "=".
  std::optional<std::string> syncId;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LinkCase. Without it, failures would print the raw bytes of the struct.
void PrintTo(const LinkCase& c, std::ostream* os) {
  *os << c.name;
}

class LegacyLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LegacyLink, YieldsTheSyncIdOfRecordingLinksOnly) {
  EXPECT_EQ(CalendarLegacySyncId(GetParam().url), GetParam().syncId) << GetParam().url;
}

// A link needs the https scheme, a non-empty host and exactly the path /deeplink_recording. The
// first sync_id wins, so "a=1&sync_id=S&sync_id=T" gives S. Percent escapes are decoded but a plus
// sign stays a plus: "a%20b+c" gives "a b+c".
INSTANTIATE_TEST_SUITE_P(
    Urls, LegacyLink,
    ::testing::Values(
        LinkCase{"AnyHost", "https://app.example.com/deeplink_recording?sync_id=S", "S"},
        LinkCase{"OtherHost", "https://localhost:8443/deeplink_recording?a=1&sync_id=S&sync_id=T",
                 "S"},
        LinkCase{"UserInfoAndFragment", "https://u@h/deeplink_recording?sync_id=S#top", "S"},
        LinkCase{"PercentEncodedValue", "https://h/deeplink_recording?sync_id=a%20b+c", "a b+c"},
        LinkCase{"EmptyValue", "https://h/deeplink_recording?sync_id=", ""},
        LinkCase{"KeyWithoutValue", "https://h/deeplink_recording?sync_id", ""},
        LinkCase{"EmptyHost", "https:///deeplink_recording?sync_id=S", std::nullopt},
        LinkCase{"NoHost", "https:/deeplink_recording?sync_id=S", std::nullopt},
        LinkCase{"Http", "http://h/deeplink_recording?sync_id=S", std::nullopt},
        LinkCase{"CustomScheme", "corvena://h/deeplink_recording?sync_id=S", std::nullopt},
        LinkCase{"TrailingSlash", "https://h/deeplink_recording/?sync_id=S", std::nullopt},
        LinkCase{"LongerPath", "https://h/app/deeplink_recording?sync_id=S", std::nullopt},
        LinkCase{"OtherKey", "https://h/deeplink_recording?syncId=S", std::nullopt},
        LinkCase{"NoQuery", "https://h/deeplink_recording", std::nullopt},
        LinkCase{"NotAUrl", "see https://h/deeplink_recording?sync_id=S", std::nullopt},
        LinkCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct MatchCase {
  const char* name;
  std::optional<std::string> url;
  std::optional<std::string> notes;
  std::string syncId;
  bool matches;
};

void PrintTo(const MatchCase& c, std::ostream* os) {
  *os << c.name;
}

class EventMatching : public ::testing::TestWithParam<MatchCase> {};

TEST_P(EventMatching, RecognisesTheRecording) {
  CalendarEvent event;
  event.url = GetParam().url;
  event.notes = GetParam().notes;
  EXPECT_EQ(CalendarEventMatches(&event, GetParam().syncId), GetParam().matches);
}

const std::string kMarker = std::string("Corvena sync: ") + kId;
const std::string kLink = std::string("https://x.example/deeplink_recording?sync_id=") + kId;

// A marker or link must fill its whole line. Lines end at "\n" alone, so a "\r" before it stays in
// the line and spoils the match. The "0" added to kLink makes a longer id that merely begins with
// kId. An empty id needs its own refusal, because the bare marker prefix and the link's empty
// value would both equal it.
INSTANTIATE_TEST_SUITE_P(
    Events, EventMatching,
    ::testing::Values(
        MatchCase{"MarkerLine", std::nullopt, "Brief\n\n" + kMarker, kId, true},
        MatchCase{"MarkerLineFirst", std::nullopt, kMarker + "\nmore", kId, true},
        MatchCase{"MarkerWithTrailingText", std::nullopt, kMarker + " (copy)", kId, false},
        MatchCase{"MarkerWithCarriageReturn", std::nullopt, kMarker + "\r\nmore", kId, false},
        MatchCase{"MarkerIndented", std::nullopt, " " + kMarker, kId, false},
        MatchCase{"MarkerOtherCase", std::nullopt,
                  "Corvena sync: 6f9619ff-8b86-d011-b42d-00c04fc964ff", kId, false},
        MatchCase{"LinkInUrl", kLink, std::nullopt, kId, true},
        MatchCase{"LinkLineInNotes", std::nullopt, "Recording:\n" + kLink + "\n", kId, true},
        MatchCase{"LinkInsideALine", std::nullopt, "Recording: " + kLink, kId, false},
        MatchCase{"LinkOfAnotherRecording", kLink + "0", kLink + "0", kId, false},
        MatchCase{"EmptySyncIdMatchesNothing", std::string("https://x/deeplink_recording?sync_id="),
                  std::string("Corvena sync: "), "", false},
        MatchCase{"NothingToMatch", std::nullopt, std::nullopt, kId, false}),
    [](const auto& info) { return std::string(info.param.name); });

// This plain test can share the fixture's name because the table's tests are registered under
// Events/EventMatching.
TEST(EventMatching, AnAbsentEventMatchesNothing) {
  EXPECT_FALSE(CalendarEventMatches(nullptr, kId));
}

// The marker has to start a line of its own, or CalendarEventMatches would not find the event
// again.
TEST(CalendarNotes, AreTheBriefABlankLineAndTheMarker) {
  EXPECT_EQ(calendarEventNotes("Brief", kId), "Brief\n\n" + kMarker);
}

struct MarkerCase {
  const char* name;
  std::string key;
  std::optional<std::string> url;
};

void PrintTo(const MarkerCase& c, std::ostream* os) {
  *os << c.name;
}

class ReminderMarker : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(ReminderMarker, EncodesTheKeyForAUrlPath) {
  EXPECT_EQ(ReminderMarkerURL(GetParam().key), GetParam().url);
  // A second call has to give the same URL, since a marker is only useful if it can be rebuilt
  // from its key.
  EXPECT_EQ(ReminderMarkerURL(GetParam().key), ReminderMarkerURL(GetParam().key));
}

// Escapes are made byte by byte with upper-case hex digits. The percent sign is escaped too, which
// keeps keys apart: "a b" becomes "a%20b", while a key that already reads "a%20b" becomes
// "a%2520b". An empty key has no URL.
INSTANTIATE_TEST_SUITE_P(
    Keys, ReminderMarker,
    ::testing::Values(
        MarkerCase{"Plain", "item-42", "corvena://apple-reminder/item-42"},
        MarkerCase{"SpaceEncodedSlashKept", "a b/c", "corvena://apple-reminder/a%20b/c"},
        MarkerCase{"PathCharactersKept", "!$&'()*+,-.:=@_~",
                   "corvena://apple-reminder/!$&'()*+,-.:=@_~"},
        MarkerCase{"OthersEncoded", "?#%;[]", "corvena://apple-reminder/%3F%23%25%3B%5B%5D"},
        MarkerCase{"Utf8Bytes", "\xc3\xa9", "corvena://apple-reminder/%C3%A9"},
        MarkerCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Uuid, CanonicalTextFormInEitherCase) {
  EXPECT_TRUE(isCanonicalUuid(kId));
  EXPECT_TRUE(isCanonicalUuid("6f9619ff-8b86-d011-b42d-00c04fc964ff"));
  EXPECT_FALSE(isCanonicalUuid("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"));
  // This has the right length of 36 and four hyphens, but in the wrong places, so counting alone
  // is not enough.
  EXPECT_FALSE(isCanonicalUuid("6F9619FF8B86-D011-B42D-00C04FC964FF-"));
  EXPECT_FALSE(isCanonicalUuid("6F9619FG-8B86-D011-B42D-00C04FC964FF"));
  EXPECT_FALSE(isCanonicalUuid(""));
}

struct TrimCase {
  const char* name;
  std::string text;
  std::string trimmed;
};

void PrintTo(const TrimCase& c, std::ostream* os) {
  *os << c.name;
}

class Trimming : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Trimming, RemovesWhiteSpaceAndLineBreaksAtBothEnds) {
  // The text is wrapped in an object because TrimmedString reads a named field of a payload, not a
  // bare string.
  EXPECT_EQ(TrimmedString(nlohmann::json{{"k", GetParam().text}}, "k"), GetParam().trimmed);
}

// White space outside ASCII is removed as whole characters, and a multi-byte letter next to a
// space keeps all its bytes. Line breaks between words stay.
INSTANTIATE_TEST_SUITE_P(
    Texts, Trimming,
    ::testing::Values(TrimCase{"Ascii", " \t\r\n a b \n\v\f", "a b"},
                      TrimCase{"UnicodeSpaces", "\xc2\xa0\xe3\x80\x80x\xe2\x80\xa8\xc2\x85", "x"},
                      TrimCase{"InnerKept", "a\n\nb", "a\n\nb"},
                      TrimCase{"AllSpace", " \xe2\x80\x83 ", ""},
                      TrimCase{"NonSpaceUnicodeKept", "\xc3\xa9 ", "\xc3\xa9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PayloadFields, WrongTypesReadAsEmpty) {
  const Payload payload =
      nlohmann::json{{"n", 5}, {"s", "text"}, {"b", true}, {"z", nullptr}, {"o", {{"a", 1}}}};
  EXPECT_EQ(TrimmedString(payload, "n"), "");
  EXPECT_EQ(TrimmedString(payload, "missing"), "");
  // An absent payload reads like a missing field, so callers need no check of their own before
  // reading.
  EXPECT_EQ(TrimmedString(std::nullopt, "s"), "");
  EXPECT_EQ(numberField(payload, "s"), 0);
  EXPECT_EQ(numberField(payload, "n"), 5);
  // A missing field has no truth value, which lets a caller tell it from an explicit null, read as
  // false below.
  EXPECT_EQ(truthField(payload, "missing"), std::nullopt);
  EXPECT_EQ(truthField(payload, "b"), true);
  EXPECT_EQ(truthField(payload, "n"), true);
  EXPECT_EQ(truthField(payload, "z"), false);
  EXPECT_EQ(truthField(payload, "o"), false);
}

// Padding is required: the seven bytes of {"a":1} take ten characters and two "=" signs. White
// space around the text is refused rather than skipped, and so is valid JSON that is not an
// object.
TEST(PayloadDecoding, OnlyStrictBase64OfAJsonObject) {
  EXPECT_EQ(decodeArgumentPayload("eyJhIjoxfQ=="), nlohmann::json({{"a", 1}}));
  EXPECT_EQ(decodeArgumentPayload("eyJhIjoxfQ"), std::nullopt);
  EXPECT_EQ(decodeArgumentPayload(" eyJhIjoxfQ=="), std::nullopt);
  EXPECT_EQ(decodeArgumentPayload("WzFd"), std::nullopt);  // [1]
  EXPECT_EQ(decodeArgumentPayload(""), std::nullopt);
  EXPECT_EQ(decodeJsonObject("{\"a\":\"\xff\"}"), std::nullopt);  // not UTF-8
  // Parsing must use up the whole text; a second value after the first object makes it fail.
  EXPECT_EQ(decodeJsonObject("{} {}"), std::nullopt);
}

}  // namespace
}  // namespace corvena::reminders
