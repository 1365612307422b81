#pragma once
// The fixture every end-to-end suite builds on: a private sound server with its devices clocked,
// and the recorder as a process reading commands and writing events as the host sees them.
// Everything runs on the wall clock of a possibly loaded machine, so times are bounds, not
// exact values.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/pulse_server.h"
#include "tests/process/child_process.h"

namespace corvena::testing {

class RecorderOnServer : public ::testing::Test {
 protected:
  using json = nlohmann::json;
  using Clock = std::chrono::steady_clock;

  void SetUp() override {
    if (!PulseServer::installed())
      GTEST_SKIP() << PulseServer::name(PulseServer::chosen()) << " is not installed";
    server_.emplace();
    ASSERT_TRUE(server_->ok()) << server_->error();
    server_->exportEnvironment();  // the recorder inherits it
    server_->keepClocked();
    wavPath_ = server_->directory() + "/session recording.wav";
    recorder_.emplace(CORVENA_RECORDER_PATH);
    ASSERT_TRUE(nextEvent("ready"));
  }
  void TearDown() override {
    recorder_.reset();
    server_.reset();
  }

  // Called with every event read, the level meter's included, before it is matched.
  virtual void noteEvent(const json&) {}

  // The next event that matches; every event read on the way, but the level meter's, is kept
  // in seen_.
  std::optional<json> next(const std::function<bool(const json&)>& wanted,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      const auto line = recorder_->readLine(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!line) return std::nullopt;
      json event = json::parse(*line);
      noteEvent(event);
      if (event["event"] != "audioLevel") seen_.push_back(event);
      if (wanted(event)) return event;
    }
    return std::nullopt;
  }
  // The next event of that name; an "error" on the way is a failure.
  std::optional<json> nextEvent(const std::string& name,
                                std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    return next(
        [&name](const json& e) {
          if (e["event"] == "error" && name != "error") ADD_FAILURE() << "unexpected " << e.dump();
          return e["event"] == name;
        },
        timeout);
  }

  // Starts a session and waits until it records.
  void startSession(const std::string& mode = "mic") {
    recorder_->write("START " + mode + " " + wavPath_ + "\n");
    const auto state = nextEvent("state");
    ASSERT_TRUE(state);
    ASSERT_EQ((*state)["recording"], true);
    recordingSince_ = Clock::now();
  }
  // Seconds since the session said it records.
  double secondsRecorded() const {
    return std::chrono::duration<double>(Clock::now() - recordingSince_).count();
  }

  // Stops the session; "done" and the wall-clock seconds the session recorded.
  std::pair<json, double> stopSession() {
    recorder_->write("STOP\n");
    const double wall = secondsRecorded();
    const auto done = nextEvent("done");
    EXPECT_TRUE(done);
    RecordProperty("wallSeconds", std::to_string(wall));
    if (done) RecordProperty("doneDuration", std::to_string((*done)["duration"].get<double>()));
    return {done.value_or(json::object()), wall};
  }
  // The file "done" reported is the session's, a whole WAV of exactly the reported duration.
  void expectWholeFileOf(const json& done) {
    EXPECT_EQ(done["path"], wavPath_);
    const double duration = done.value("duration", 0.0);
    EXPECT_EQ(std::filesystem::file_size(wavPath_),
              44u + static_cast<uint64_t>(std::llround(duration * 32'000)));
  }

  void expectQuitCleanly() {
    recorder_->write("QUIT\n");
    EXPECT_EQ(recorder_->wait(), 0);
  }

  std::optional<PulseServer> server_;
  std::optional<ChildProcess> recorder_;
  std::string wavPath_;
  Clock::time_point recordingSince_;
  std::vector<json> seen_;
};

}  // namespace corvena::testing
