#pragma once
// corvena-reminders-helper's commands: one command per run, answered by one result object.
// The commands read the calendar database only through EventStore and the cloud account only
// through CloudIdentity, so the same logic runs over the vdir store and over test fakes.
//
// Threading: run() and everything it calls runs on the calling (main) thread; the stores'
// completions only store their results and signal.

#include "reminders-helper/cloud_identity.h"
#include "reminders-helper/event_store.h"
#include "reminders-helper/payload.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace corvena::reminders {

using Result = nlohmann::json;

// How long the command waits for an asynchronous answer of the platform.
struct HelperTimeouts {
  std::chrono::milliseconds permission = std::chrono::seconds(300);
  std::chrono::milliseconds reminderLookup = std::chrono::seconds(20);
  std::chrono::milliseconds account = std::chrono::seconds(20);
};

// The iCloud-style container the account key belongs to, and the label that keeps keys made
// for development apart from every other use of the same digest. Both determine keys already
// handed out: they never change.
inline constexpr std::string_view kContainerIdentifier = "iCloud.app.corvena.desktop";
inline constexpr std::string_view kDevelopmentLabel = "corvena-local-development-identity-v01";
static_assert(kDevelopmentLabel.size() == 38);

struct HelperEnvironment {
  // Opens the calendar database; called at most once, on first use.
  std::function<std::shared_ptr<EventStore>()> openStore;
  std::shared_ptr<CloudIdentity> cloud;
  std::function<LocalIdentity()> localIdentity;
  HelperTimeouts timeouts;
  // Whether the platform knows separate full and write-only calendar access (status 3 then
  // reads "full_access", and write-only access may be upgraded). Not on Linux.
  bool fullAccessLevels = false;
};

// SHA-256 of the text's UTF-8 bytes as 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view text);

// The status word of an authorization value.
std::string authorizationWord(int status, bool fullAccessLevels);

class RemindersHelper {
 public:
  explicit RemindersHelper(HelperEnvironment environment);

  // args: the command line without the program's name. readStandardInput is called only by
  // the commands that take their payload there.
  Result run(const std::vector<std::string>& args,
             const std::function<std::string()>& readStandardInput);

 private:
  EventStore& Store();

  // Authorization.
  Result CalendarAccessPayload();
  Result AccessPayload();
  std::optional<Calendar> DefaultReminderCalendar();
  Result calendarRequestAccess();
  Result reminderRequestAccess();

  // Calendar events.
  Result calendarSync(const Payload& payload, bool save);
  std::optional<CalendarEvent> findCalendarEvent(const std::string& syncId,
                                                 const std::string& eventId, double startedAtMs,
                                                 double endedAtMs);
  Result createCalendarEvent(const Payload& payload, const std::string& syncId, double startedAtMs,
                             double endedAtMs);

  // Reminders.
  struct FoundReminder {
    std::optional<Reminder> reminder;
    bool timedOut = false;
  };
  FoundReminder FindReminder(const std::string& reminderId, const std::string& externalIdentifier,
                             const std::string& reminderKey);
  // The reminder that the payload's identifiers name (or none), or the result that ends the
  // command before: no access, no identifiers, a lookup that timed out.
  std::variant<Result, std::optional<Reminder>> reminderNamedBy(const Payload& payload);
  Result saveReminder(const Payload& payload);
  Result deleteReminder(const Payload& payload);
  Result reminderExists(const Payload& payload);

  // Account key.
  Result accountKey(const Payload& payload);
  Result cloudAccountKey();
  Result developmentAccountKey();

  HelperEnvironment environment_;
  std::once_flag storeOnce_;
  std::shared_ptr<EventStore> store_;
};

}  // namespace corvena::reminders
