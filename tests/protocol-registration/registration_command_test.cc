// The registration command over a fake registry in virtual time: the order of requests, the
// checks before and after each request, the error codes, and the one deadline of the run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/runtime/real/real_runtime.h"
#include "platform/runtime/sim/sim_runtime.h"
#include "protocol-registration/registration_command.h"
#include "tests/protocol-registration/bundle_builder.h"
#include "tests/protocol-registration/fake_handler_registry.h"
#include "tests/support/scratch_directory.h"

namespace corvena::registration {
namespace {

using namespace std::chrono_literals;
using testing::BundleLayout;
using testing::FakeHandlerRegistry;

// One bundle, one fake registry and one simulated clock per test. The registry and the command
// share the clock, so delays and timeouts pass in virtual time and can be compared exactly.
class RegistrationCommandTest : public ::testing::Test {
 protected:
  RegistrationCommandTest() {
    BundleLayout layout;
    // The declared schemes are spread over two URL types, so a run that mixes gamma with the
    // others also shows that both types count.
    layout.urlTypes = {{"alpha", "beta"}, {"gamma"}};
    bundle_ = testing::buildBundle(scratch_.path(), layout).string();
  }

  RegistrationResult run(const std::vector<std::string>& schemes) {
    std::vector<std::string> arguments = {"corvena-protocol-registration", "register", bundle_};
    arguments.insert(arguments.end(), schemes.begin(), schemes.end());
    return runRegistration(arguments, registry_, runtime_);
  }

  // Virtual time spent since the fixture was built.
  runtime::Nanos elapsed() const { return runtime::Nanos(runtime_.monotonicNanos() - start_); }

  corvena::testing::ScratchDirectory scratch_;
  // Must stay above start_ and registry_: members are initialised in order of declaration, and
  // both of those use it.
  runtime::SimRuntime runtime_;
  const uint64_t start_ = runtime_.monotonicNanos();
  FakeHandlerRegistry registry_{runtime_};
  std::string bundle_;
};

TEST_F(RegistrationCommandTest, RegistersEachSchemeOnceInCommandLineOrder) {
  registry_.answerDelay = 300ms;
  // Repeats are dropped at their second appearance, so the order is that of first mention: gamma,
  // alpha, beta. It differs from the order in the bundle, which would give alpha first.
  const RegistrationResult result = run({"gamma", "alpha", "gamma", "beta", "alpha"});
  ASSERT_TRUE(result.ok()) << errorCodeName(*result.error);
  EXPECT_EQ(result.applicationPath, bundle_);
  EXPECT_EQ(result.registeredSchemes, (std::vector<std::string>{"gamma", "alpha", "beta"}));
  EXPECT_EQ(registry_.requests, (std::vector<std::string>{"gamma", "alpha", "beta"}));
  EXPECT_EQ(registry_.handlers.at("beta"), bundle_);
}

TEST_F(RegistrationCommandTest, AlreadyRegisteredSchemesNeedNoRequestAndNoWait) {
  registry_.handlers = {{"alpha", bundle_}, {"gamma", bundle_}};
  // A registry that doesn't answer turns any needless request into a timeout, so success at 0 ns
  // shows that nothing was asked or awaited.
  registry_.answers = false;
  const RegistrationResult result = run({"alpha", "gamma"});
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(registry_.requests.empty());
  EXPECT_EQ(elapsed(), 0ns);
}

TEST_F(RegistrationCommandTest, HandlerReachedThroughALinkIsTheBundle) {
  const std::filesystem::path link = scratch_.path() / "Linked.app";
  std::filesystem::create_directory_symlink(bundle_, link);
  // The handler's path differs from bundle_ as text but leads to the same directory. Comparing the
  // strings alone would send a request here, and that request would go unanswered.
  registry_.handlers = {{"alpha", link}};
  registry_.answers = false;
  EXPECT_TRUE(run({"alpha"}).ok());
  EXPECT_TRUE(registry_.requests.empty());
}

TEST_F(RegistrationCommandTest, AnotherApplicationIsReplaced) {
  const std::filesystem::path other =
      testing::buildBundle(scratch_.path(), testing::bundleNamed("Other.app"));
  // The other handler is a real bundle on disk, so it has to be told apart by where it lies and
  // not by being absent.
  registry_.handlers = {{"alpha", other}};
  EXPECT_TRUE(run({"alpha"}).ok());
  EXPECT_EQ(registry_.requests, (std::vector<std::string>{"alpha"}));
  EXPECT_EQ(registry_.handlers.at("alpha"), bundle_);
}

TEST_F(RegistrationCommandTest, ACompletionInsideTheRequestCounts) {
  // The completion arrives before the request call has returned, so the command must be ready to
  // receive it before it asks, and must not wait for a second one.
  registry_.answerInline = true;
  EXPECT_TRUE(run({"alpha", "beta"}).ok());
  EXPECT_EQ(elapsed(), 0ns);
}

TEST_F(RegistrationCommandTest, ReportedErrorStopsTheRunAndKeepsEarlierSchemes) {
  // alpha is already in place and needs no request, so the refusal hits beta, and gamma is never
  // asked for.
  registry_.handlers = {{"alpha", bundle_}};
  registry_.failWith = "refused";
  const RegistrationResult result = run({"alpha", "beta", "gamma"});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(*result.error, RegistrationError::registrationFailed);
  EXPECT_EQ(registry_.requests, (std::vector<std::string>{"beta"}));
  EXPECT_EQ(registry_.handlers.at("alpha"), bundle_);
  // A failed result lists no schemes, not even alpha, which does belong to the bundle.
  EXPECT_TRUE(result.registeredSchemes.empty());
}

TEST_F(RegistrationCommandTest, SuccessWithoutTheChangeIsWrongApplication) {
  // The registry reports success but leaves the handler alone, so the command has to look the
  // handler up again after the completion instead of relying on the report.
  registry_.ignoresRequests = true;
  const RegistrationResult result = run({"alpha"});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(*result.error, RegistrationError::wrongApplication);
}

TEST_F(RegistrationCommandTest, RegistryThatNeverAnswersTimesOutAtFifteenSeconds) {
  registry_.answers = false;
  const RegistrationResult result = run({"alpha"});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(*result.error, RegistrationError::timeout);
  // Exactly 15 s: the wait ends at the deadline itself, with no polling interval added on top.
  EXPECT_EQ(elapsed(), 15s);
}

TEST_F(RegistrationCommandTest, OneDeadlineCoversAllSchemes) {
  // Each answer alone is well within 15 s; the second one ends past the run's deadline.
  registry_.answerDelay = 10s;
  // alpha is answered at 10 s and beta would be at 20 s, so the run stops at 15 s. With a fresh 15
  // s for each scheme, both would succeed.
  const RegistrationResult result = run({"alpha", "beta"});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(*result.error, RegistrationError::timeout);
  EXPECT_EQ(elapsed(), 15s);
  EXPECT_EQ(registry_.requests, (std::vector<std::string>{"alpha", "beta"}));
  // What was registered before the timeout stays; the run doesn't undo it.
  EXPECT_EQ(registry_.handlers.at("alpha"), bundle_);
  EXPECT_EQ(registry_.handlers.count("beta"), 0u);
}

TEST_F(RegistrationCommandTest, SlowAnswersWithinTheDeadlineSucceed) {
  // Requests go out one after another, so the delays add up: 3 x 4.9 s = 14.7 s, just inside the
  // 15 s.
  registry_.answerDelay = 4900ms;
  EXPECT_TRUE(run({"alpha", "beta", "gamma"}).ok());
  EXPECT_EQ(elapsed(), 14700ms);
}

TEST_F(RegistrationCommandTest, ChecksComeBeforeAnyRequest) {
  registry_.answers = false;
  // "Beta" differs from a declared scheme by case alone, and "delta" is declared nowhere. The
  // valid alpha comes first in both runs, yet no request is sent even for it: the whole list is
  // checked before the registry is asked for anything.
  EXPECT_EQ(*run({"alpha", "Beta"}).error, RegistrationError::undeclaredScheme);
  EXPECT_EQ(*run({"alpha", "delta"}).error, RegistrationError::undeclaredScheme);
  EXPECT_TRUE(registry_.requests.empty());
  EXPECT_EQ(elapsed(), 0ns);
}

TEST(RegistrationCommandRealRuntime, CompletionFromAnotherThreadIsSeen) {
  corvena::testing::ScratchDirectory scratch;
  // The default layout has to declare both schemes requested below, or the run would end as
  // undeclaredScheme.
  const std::string bundle = testing::buildBundle(scratch.path(), {}).string();
  runtime::RealRuntime runtime;
  FakeHandlerRegistry registry(runtime);
  const RegistrationResult result = runRegistration(
      {"corvena-protocol-registration", "register", bundle, "corvena", "corvena-dev"}, registry,
      runtime);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.registeredSchemes, (std::vector<std::string>{"corvena", "corvena-dev"}));
}

TEST(SchemeSyntax, AcceptsOnlyLowerCaseSchemesUpTo256Characters) {
  EXPECT_TRUE(isValidSchemeSyntax("a"));
  EXPECT_TRUE(isValidSchemeSyntax("corvena+x.y-z9"));
  // The limit counts the first letter: 1 + 255 = 256 characters pass, 1 + 256 = 257 don't.
  EXPECT_TRUE(isValidSchemeSyntax("a" + std::string(255, 'b')));
  EXPECT_FALSE(isValidSchemeSyntax("a" + std::string(256, 'b')));
  // Empty, upper case, a digit or hyphen in first place, then a colon, a space, an underscore and
  // a letter outside ASCII. Digits and hyphens are fine later on, as the second accepted example
  // shows.
  for (const char* bad :
       {"", "Corvena", "9corvena", "-corvena", "corvena:", "cor vena", "corvena_x", "é"}) {
    EXPECT_FALSE(isValidSchemeSyntax(bad)) << bad;
  }
}

TEST(StandardizedPath, IsAbsoluteAndLexicallyClean) {
  // The "." goes, "b" and ".." cancel out, and the trailing slash is dropped.
  EXPECT_EQ(standardizedPath("/a/./b/../Corvena.app/"), "/a/Corvena.app");
  EXPECT_EQ(standardizedPath("/a//Corvena.app"), "/a/Corvena.app");
  EXPECT_EQ(standardizedPath("Corvena.app"),
            (std::filesystem::current_path() / "Corvena.app").string());
}

TEST(ResultLine, IsOneCompactJsonLine) {
  RegistrationResult success;
  success.applicationPath = "/Applications/Corvena.app";
  success.registeredSchemes = {"corvena", "corvena-dev"};
  // Compared as text and not as parsed JSON, because the key order, the missing spaces and the
  // single newline at the end are part of what is checked.
  EXPECT_EQ(resultLine(success),
            "{\"ok\":true,\"applicationPath\":\"/Applications/Corvena.app\","
            "\"registeredSchemes\":[\"corvena\",\"corvena-dev\"]}\n");
  EXPECT_EQ(resultLine(Fail(RegistrationError::wrongApplication)),
            "{\"ok\":false,\"errorCode\":\"WRONG_APPLICATION\"}\n");
  EXPECT_EQ(exitStatus(success), 0);
  EXPECT_EQ(exitStatus(Fail(RegistrationError::timeout)), 1);
}

TEST(ResultLine, PathThatIsNotUtf8StillGivesJson) {
  RegistrationResult success;
  // The byte 0xFF can't occur in UTF-8, and nlohmann's dump throws on such text by default. The
  // line must carry the replacement character U+FFFD (EF BF BD) in its place, so a caller still
  // gets JSON it can parse.
  success.applicationPath = "/tmp/\xff.app";
  const std::string line = resultLine(success);
  EXPECT_EQ(nlohmann::json::parse(line)["applicationPath"], "/tmp/\xEF\xBF\xBD.app");
}

}  // namespace
}  // namespace corvena::registration
