#pragma once
// The recorder's side of the speaker-activity analysis: one analyzer child per session, fed the
// committed blocks as frame messages on its standard input without ever holding up the audio
// path, and at the end asked to finish, waited for, and made to yield a timeline covering the
// whole session even when it did not finish cleanly.

#include "platform/runtime/named_lock.h"
#include "platform/runtime/runtime.h"
#include "recorder/activity-bridge/activity_feed.h"
#include "recorder/activity-bridge/analyzer_process.h"
#include "recorder/activity-bridge/preview_stream.h"
#include "recorder/common/event_sink.h"
#include "recorder/lock_ranks.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvena::recorder {

// The analyzer program to start: `override` as it stands when given, else the program
// "corvena-activity-analyzer" beside the recorder's executable, else
// "source-activity/corvena-activity-analyzer" under the parent of the recorder's directory.
// Nothing when the choice is not an executable file.
std::optional<std::string> chooseAnalyzerExecutable(const std::optional<std::string>& override,
                                                    const std::string& recorderExecutable);

// "<directory of audioPath>/activity/<name without extension>.activity.json".
std::string activityPathFor(const std::string& audioPath);

// submit: any thread, takes only lock_. finish and discard: the control queue (they block it
// and must not run on the bridge's queues). Every write to the analyzer runs on queue_
// ("recorder.activity-bridge"); input_ and failed_ are touched only there (finish reads failed_
// after a sync onto queue_). The output reader runs alone on "recorder.activity-output".
// Lock order: the commit path's locks, then lock_; outputLock_ is never held with another.
class ActivityBridge final : public ActivityFeed,
                             public std::enable_shared_from_this<ActivityBridge> {
 public:
  static constexpr int64_t maximumPendingFrames = 32'000;
  static constexpr int64_t maximumPendingChunks = 100;

  struct Options {
    std::string audioPath;
    bool previewOnly = false;
    std::string analyzerExecutable;
  };

  // Starts the analyzer; nothing when the activity directory cannot be created (file mode),
  // the analyzer cannot be started or its input cannot be made non-blocking.
  static std::shared_ptr<ActivityBridge> create(runtime::Runtime& runtime, EventSink& events,
                                                Options options);
  ~ActivityBridge() override;
  ActivityBridge(const ActivityBridge&) = delete;
  ActivityBridge& operator=(const ActivityBridge&) = delete;

  void submit(uint64_t startFrame, std::span<const float> microphone,
              std::optional<std::span<const float>> systemAudio, bool systemAvailable,
              bool systemSourceChanged) override;
  std::optional<Event> finish(uint64_t durationFrames) override;
  void discard() override;

  // The chunk message of one block: flags 1, or 3 with system audio available (and 4 more
  // where its capture changed); zeros when there is no system audio. Empty for a block the
  // stream cannot carry.
  static std::vector<uint8_t> encode(uint64_t startFrame, std::span<const float> microphone,
                                     std::optional<std::span<const float>> systemAudio,
                                     bool systemAvailable, bool systemSourceChanged);

  const std::string& activityPath() const { return activityPath_; }

 private:
  ActivityBridge(runtime::Runtime& runtime, EventSink& events, Options options);
  bool start(const std::string& analyzerExecutable);
  void startOutputReader(int outputFd);
  void readOutput(int outputFd);
  void writeBlock(uint64_t startFrame, const std::vector<float>& microphone,
                  const std::optional<std::vector<float>>& systemAudio, bool systemAvailable,
                  bool systemSourceChanged);
  bool writeNonblocking(const std::vector<uint8_t>& data);
  void closeInput();
  void waitForChild();
  std::optional<Event> finishPreview(uint64_t durationFrames, uint64_t droppedFrames);
  std::optional<Event> finishFile(uint64_t durationFrames, uint64_t droppedFrames);
  std::optional<Event> recoverPartial(uint64_t durationFrames, uint64_t droppedFrames);

  runtime::Runtime& runtime_;
  EventSink& events_;
  const std::shared_ptr<runtime::SerialQueue> queue_;
  std::shared_ptr<runtime::SerialQueue> outputQueue_;
  const std::shared_ptr<runtime::Semaphore> stopped_;
  const std::shared_ptr<runtime::Semaphore> outputFinished_;
  const bool previewOnly_;
  const std::string audioPath_;
  const std::string activityPath_;
  std::shared_ptr<AnalyzerProcess> process_;

  runtime::NamedLock lock_{"ActivityBridge.lock", lockRank::activityBridge};
  int64_t pendingFrames_ GUARDED_BY(lock_) = 0;
  int64_t pendingChunks_ GUARDED_BY(lock_) = 0;
  bool closed_ GUARDED_BY(lock_) = false;
  uint64_t droppedFrames_ GUARDED_BY(lock_) = 0;

  int input_ = -1;
  bool failed_ = false;

  runtime::NamedLock outputLock_{"ActivityBridge.outputLock", lockRank::activityBridgeOutput};
  PreviewStream stream_ GUARDED_BY(outputLock_);
};

}  // namespace corvena::recorder
