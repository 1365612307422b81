/*
 * Streams recorded audio to an analyzer process through a pipe and turns what it produces into a
 * result event. submit copies a block and queues it; the serial queue encodes and writes it;
 * finish or discard stops the intake, drains the queue, closes the pipe and deals with the
 * process. In preview mode a second queue collects the analyzer's output as it arrives, otherwise
 * the result is a file. `lock_` guards the intake counters and `outputLock_` the preview stream,
 * while the queue owns the pipe and the failure flag as long as blocks flow.
 */
#include "recorder/activity-bridge/activity_bridge.h"

#include "analyzer/frame_format.h"
#include "recorder/activity-bridge/partial_recovery.h"
#include "recorder/output/session_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

namespace corvena::recorder {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The limit covers one message, not one write call. With pauses of 1 ms, a full pipe is retried
// about ten times before the message is given up.
constexpr auto kWriteDeadline = 10ms;
constexpr auto kWriteRetryPause = 1ms;
// In preview mode finish can wait 2 s for the exit, 1 s more after terminating and 1 s for the end
// of the output: 4 s, besides draining the queue.
constexpr auto kChildExitWait = 2s;
constexpr auto kChildTerminationWait = 1s;
constexpr auto kOutputEndWait = 1s;
constexpr size_t kOutputReadBytes = 4'096;

// The file type is tested too, because a directory with search permission also passes access with
// X_OK.
bool isExecutableFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// A descriptor closed when it goes out of scope unless released.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Close-on-exec keeps these ends out of other programs the process starts. A stray copy of a write
// end would keep its reader from ever seeing the end of the data.
struct Pipe {
  OwnedFd read;
  OwnedFd write;
  bool open() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    read.reset(ends[0]);
    write.reset(ends[1]);
    return true;
  }
};

bool setNonblocking(int fd) {
  // The current flags are read first so that setting one does not clear the others.
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::vector<int16_t> toPcm16(std::span<const float> samples) {
  std::vector<int16_t> pcm(samples.size());
  std::transform(samples.begin(), samples.end(), pcm.begin(), activity::sampleFromFloat);
  return pcm;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return text;
}

// Whether an activity document describes this session; then whether it calls itself partial.
std::optional<bool> partialFlagOf(const Event& document, uint64_t durationFrames) {
  // The frame count ties the document to this recording, so one left by a session of another
  // length is not taken for it.
  if (!document.is_object() || unsignedField(document, "durationFrames") != durationFrames) {
    return std::nullopt;
  }
  const auto analysis = document.find("analysis");
  if (analysis == document.end() || !analysis->is_object()) return std::nullopt;
  const auto partial = analysis->find("partial");
  if (partial == analysis->end() || !partial->is_boolean()) return std::nullopt;
  return partial->get<bool>();
}

}  // namespace

// An override that is not executable gives nothing; there is no fall back to the default places.
// For a recorder /opt/demo/bin/recorder those are /opt/demo/bin and then
// /opt/demo/source-activity.
std::optional<std::string> chooseAnalyzerExecutable(const std::optional<std::string>& override,
                                                    const std::string& recorderExecutable) {
  std::string chosen;
  if (override) {
    chosen = *override;
  } else {
    const fs::path directory = fs::path(recorderExecutable).parent_path();
    const std::string beside = (directory / "corvena-activity-analyzer").string();
    chosen = isExecutableFile(beside)
                 ? beside
                 : (directory.parent_path() / "source-activity/corvena-activity-analyzer").string();
  }
  if (!isExecutableFile(chosen)) return std::nullopt;
  return chosen;
}

std::string activityPathFor(const std::string& audioPath) {
  return activityDirectoryFor(audioPath) + "/" + recordingName(audioPath) + ".activity.json";
}

std::shared_ptr<ActivityBridge> ActivityBridge::create(runtime::Runtime& runtime, EventSink& events,
                                                       Options options) {
  // Copied out first, because `options` is moved into the constructor before start needs the path.
  const std::string analyzer = options.analyzerExecutable;
  auto bridge =
      std::shared_ptr<ActivityBridge>(new ActivityBridge(runtime, events, std::move(options)));
  // Has to follow the creation of the shared pointer: start may call shared_from_this, which does
  // not work inside the constructor.
  if (!bridge->start(analyzer)) return nullptr;
  return bridge;
}

// `activityPath_` is computed from `audioPath_`, and members are initialised in declaration order,
// so `audioPath_` must stay declared before it.
ActivityBridge::ActivityBridge(runtime::Runtime& runtime, EventSink& events, Options options)
    : runtime_(runtime),
      events_(events),
      queue_(runtime.makeSerialQueue("recorder.activity-bridge", runtime::Qos::utility)),
      stopped_(runtime.makeSemaphore(0)),
      outputFinished_(runtime.makeSemaphore(0)),
      previewOnly_(options.previewOnly),
      audioPath_(std::move(options.audioPath)),
      activityPath_(activityPathFor(audioPath_)) {}

ActivityBridge::~ActivityBridge() {
  // Released without finish or discard: the analyzer sees its input end.
  if (input_ >= 0) ::close(input_);
}

// Until the launch succeeds the descriptors belong to local owners, so an early return closes
// whatever was opened. Only afterwards does the pipe's write end pass to `input_`, and in preview
// mode the output's read end to the reader.
bool ActivityBridge::start(const std::string& analyzerExecutable) {
  if (!previewOnly_ && !createActivityDirectory(audioPath_)) return false;
  if (!isExecutableFile(analyzerExecutable)) return false;

  OwnedFd nullDevice(::open("/dev/null", O_RDWR | O_CLOEXEC));
  Pipe input;
  Pipe output;
  if (nullDevice.get() < 0 || !input.open() || (previewOnly_ && !output.open())) return false;
  // A write to an analyzer that has died must fail with an error, not end the recorder.
  std::signal(SIGPIPE, SIG_IGN);
  // Only the recorder's end becomes non-blocking. The two ends of a pipe have separate status
  // flags, so the analyzer's reads still block as usual.
  if (!setNonblocking(input.write.get())) return false;

  const std::vector<std::string> arguments =
      previewOnly_ ? std::vector<std::string>{"--activity-stdout"}
                   : std::vector<std::string>{"--activity-path", activityPath_};
  const AnalyzerProcess::Streams streams{
      input.read.get(), previewOnly_ ? output.write.get() : nullDevice.get(), nullDevice.get()};
  // The exit callback holds the semaphore and not the bridge, so it neither prolongs the bridge's
  // life nor depends on it.
  process_ = AnalyzerProcess::launch(runtime_, analyzerExecutable, arguments, streams,
                                     [stopped = stopped_] { stopped->signal(); });
  if (!process_) return false;
  input_ = input.write.release();
  // The local copy of the output's write end closes when this function returns. Left open, it
  // would keep the reader from seeing the end of output after the analyzer exits.
  if (previewOnly_) startOutputReader(output.read.release());
  return true;
}

// Missing system audio is sent as silence of the microphone's length, so both tracks always hold
// the same number of samples. Whether the source was available travels separately in the flags.
std::vector<uint8_t> ActivityBridge::encode(uint64_t startFrame, std::span<const float> microphone,
                                            std::optional<std::span<const float>> systemAudio,
                                            bool systemAvailable, bool systemSourceChanged) {
  activity::SourceChunk chunk;
  chunk.startFrame = startFrame;
  chunk.microphone = toPcm16(microphone);
  chunk.system = systemAudio ? toPcm16(*systemAudio) : std::vector<int16_t>(microphone.size(), 0);
  chunk.microphoneAvailable = true;
  chunk.systemAvailable = systemAvailable;
  chunk.systemSourceChanged = systemSourceChanged;
  return activity::EncodeChunk(chunk);
}

// Does no pipe I/O on the calling thread: a block is either queued or dropped, so a slow analyzer
// costs data rather than holding up the caller.
void ActivityBridge::submit(uint64_t startFrame, std::span<const float> microphone,
                            std::optional<std::span<const float>> systemAudio, bool systemAvailable,
                            bool systemSourceChanged) {
  const auto n = static_cast<int64_t>(microphone.size());
  // Blocks that are empty, oversized or of unequal length are ignored and do not count as dropped
  // frames.
  if (n == 0 || n > maximumPendingFrames ||
      (systemAudio && systemAudio->size() != microphone.size())) {
    return;
  }
  {
    runtime::NamedLockGuard lock(lock_);
    if (closed_) return;
    // The counters include the block being written, since they go down only after writeBlock
    // returns.
    if (pendingFrames_ + n > maximumPendingFrames || pendingChunks_ >= maximumPendingChunks) {
      // The count goes to the analyzer with the finish message, and in file mode any drop makes
      // the result incomplete.
      droppedFrames_ += static_cast<uint64_t>(n);
      return;
    }
    pendingFrames_ += n;
    pendingChunks_ += 1;
  }
  // The spans belong to the caller and may end with this call, so the queued work needs its own
  // copies. They are made outside the lock to keep it short.
  std::optional<std::vector<float>> system;
  if (systemAudio) system.emplace(systemAudio->begin(), systemAudio->end());
  queue_->async([self = shared_from_this(), startFrame,
                 mic = std::vector<float>(microphone.begin(), microphone.end()),
                 system = std::move(system), systemAvailable, systemSourceChanged] {
    self->writeBlock(startFrame, mic, system, systemAvailable, systemSourceChanged);
    runtime::NamedLockGuard lock(self->lock_);
    // The share is given back even when the write failed or was skipped; otherwise the pending
    // limits would fill up for good.
    self->pendingFrames_ -= static_cast<int64_t>(mic.size());
    self->pendingChunks_ -= 1;
  });
}

// On queue_. After one failed write nothing more reaches the analyzer, so a message cut in
// the middle is never followed by another.
void ActivityBridge::writeBlock(uint64_t startFrame, const std::vector<float>& microphone,
                                const std::optional<std::vector<float>>& systemAudio,
                                bool systemAvailable, bool systemSourceChanged) {
  if (failed_) return;
  std::optional<std::span<const float>> system;
  if (systemAudio) system = std::span<const float>(*systemAudio);
  if (!writeNonblocking(
          encode(startFrame, microphone, system, systemAvailable, systemSourceChanged)))
    failed_ = true;
}

// On queue_: the whole message, or false once the pipe has stayed full past the deadline or
// the analyzer is gone.
bool ActivityBridge::writeNonblocking(const std::vector<uint8_t>& data) {
  // Set once for the whole message, so partial progress does not extend it.
  const uint64_t deadline =
      runtime_.monotonicNanos() + static_cast<uint64_t>(runtime::Nanos(kWriteDeadline).count());
  size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(input_, data.data() + written, data.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      runtime_.sleepFor(kWriteRetryPause);
      // Checked only after a failed attempt and a pause, so a message that keeps moving is not cut
      // off for being late.
      if (runtime_.monotonicNanos() >= deadline) return false;
    } else {
      // Covers a closed read end, which arrives as EPIPE because start ignores SIGPIPE.
      return false;
    }
  }
  return true;
}

// On queue_.
void ActivityBridge::closeInput() {
  // Closing is what tells the analyzer that no more input comes. Setting -1 makes a second call,
  // or the destructor, do nothing.
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

// The reader has its own queue because it blocks in read; on `queue_` it would hold up the audio
// writes. It keeps the bridge alive until the output ends.
void ActivityBridge::startOutputReader(int outputFd) {
  outputQueue_ = runtime_.makeSerialQueue("recorder.activity-output", runtime::Qos::utility);
  outputQueue_->async([self = shared_from_this(), outputFd] { self->readOutput(outputFd); });
}

// On the output queue, until the analyzer's output ends.
void ActivityBridge::readOutput(int outputFd) {
  char buffer[kOutputReadBytes];
  for (bool reading = true; reading;) {
    const ssize_t n = ::read(outputFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Taken after the read, so finishPreview is not locked out while the reader waits for data.
    runtime::NamedLockGuard lock(outputLock_);
    if (n < 0) {
      stream_.fail();
      reading = false;
    } else if (n == 0) {
      stream_.end();
      reading = false;
    } else {
      stream_.append(std::string_view(buffer, static_cast<size_t>(n)));
    }
  }
  ::close(outputFd);
  // Sent after a read error as well as after a normal end; `stream_` remembers which it was.
  outputFinished_->signal();
}

// The order matters: intake closes, the queue drains, the finish message goes out, the pipe
// closes, and only then is the exit awaited, since the analyzer may need the end of its input to
// stop.
std::optional<Event> ActivityBridge::finish(uint64_t durationFrames) {
  uint64_t dropped = 0;
  {
    runtime::NamedLockGuard lock(lock_);
    closed_ = true;
    dropped = droppedFrames_;
  }
  // After every block accepted earlier has been written or discarded.
  queue_->sync([&] {
    // The message holds 32 bits, so larger counts are capped: 5,000,000,000 dropped frames are
    // sent as 4,294,967,295.
    const auto message = activity::EncodeFinish(
        durationFrames, static_cast<uint32_t>(std::min<uint64_t>(dropped, UINT32_MAX)));
    // Skipped after an earlier failure, so it cannot land behind a message that was cut short. The
    // pipe is closed either way.
    if (!failed_ && !writeNonblocking(message)) failed_ = true;
    closeInput();
  });
  waitForChild();
  return previewOnly_ ? finishPreview(durationFrames, dropped)
                      : finishFile(durationFrames, dropped);
}

// Gives the analyzer time to finish, then asks it to end.
void ActivityBridge::waitForChild() {
  if (stopped_->wait(kChildExitWait)) return;
  if (process_->isRunning()) {
    process_->terminate();
    // The result is ignored because the process may outlast even this wait; the callers ask
    // isRunning themselves.
    stopped_->wait(kChildTerminationWait);
  }
}

std::optional<Event> ActivityBridge::finishPreview(uint64_t durationFrames,
                                                   uint64_t droppedFrames) {
  // Without the end of the output the segments may still be growing, so there is no result rather
  // than a cut one.
  if (!outputFinished_->wait(kOutputEndWait)) return std::nullopt;
  PreviewRun run;
  {
    runtime::NamedLockGuard lock(outputLock_);
    run.segments = stream_.segments();
    run.summary = stream_.summary();
    run.streamFailed = stream_.failed();
  }
  // Can be read without a lock here: finish has already waited for the queue that sets it.
  run.writeFailed = failed_;
  run.exitedCleanly = !process_->isRunning() && process_->terminationStatus() == 0;
  auto completion = completePreview(std::move(run), durationFrames, droppedFrames);
  if (!completion) return std::nullopt;
  // Every batch reaches the host before the session's "done".
  for (const auto& batch : previewBatchEvents(audioPath_, completion->segments))
    events_.emit(batch);
  return std::move(completion->result);
}

// The finished file is read only after clean writes and exit status 0; otherwise a partial
// document is sought. Either one must pass the same check of length and flags before a result is
// returned.
std::optional<Event> ActivityBridge::finishFile(uint64_t durationFrames, uint64_t droppedFrames) {
  std::optional<std::string> text;
  if (!failed_ && !process_->isRunning() && process_->terminationStatus() == 0) {
    text = readFile(activityPath_);
  }
  Event document;
  if (text) {
    // Parsing without exceptions turns malformed text into a value that is not an object, which
    // partialFlagOf then rejects.
    document = Event::parse(*text, nullptr, false);
  } else if (auto recovered = recoverPartial(durationFrames, droppedFrames)) {
    document = std::move(*recovered);
  } else {
    return std::nullopt;
  }
  const auto partial = partialFlagOf(document, durationFrames);
  if (!partial) return std::nullopt;
  // Complete needs both conditions: a document that is not partial still counts as incomplete if,
  // say, 480 frames were dropped.
  return Event{{"activityPath", activityPath_},
               {"activityComplete", !*partial && droppedFrames == 0}};
}

// Only once the analyzer has ended: a running one may still write the files.
std::optional<Event> ActivityBridge::recoverPartial(uint64_t durationFrames,
                                                    uint64_t droppedFrames) {
  if (process_->isRunning()) return std::nullopt;
  return recoverActivityDocument(activityPath_, durationFrames, droppedFrames);
}

// Unlike finish, it sends no finish message and terminates a running analyzer without the 2 s
// grace. Blocks already queued still run before the pipe closes.
void ActivityBridge::discard() {
  {
    runtime::NamedLockGuard lock(lock_);
    closed_ = true;
  }
  queue_->sync([&] { closeInput(); });
  if (process_->isRunning()) {
    process_->terminate();
    stopped_->wait(kChildTerminationWait);
  }
  // A preview has no files to remove. In file mode removal comes last, as an analyzer that is
  // still running could write them again.
  if (previewOnly_) return;
  removeFileQuietly(activityPath_);
  removeFileQuietly(activityTempDocumentPath(activityPath_));
  removeFileQuietly(activityLinesPath(activityPath_));
}

}  // namespace corvena::recorder
