#pragma once
// One mono 16-bit PCM WAV file at 16,000 Hz written from float samples. The header is rewritten
// after every 16,000 bytes of new data, so a file left behind by a crash plays up to its last
// rewrite.

#include "platform/runtime/named_lock.h"
#include "recorder/lock_ranks.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace corvena::recorder {

// Level of one appended block on a 0..1 scale.
struct AudioLevelMeasurement {
  double rms = 0;
  double peak = 0;
};

// Thread-safe: every operation takes `writeLock`, which guards every field.
class WavWriter {
 public:
  static constexpr uint32_t kSampleRate = 16'000;
  static constexpr uint32_t kHeaderBytes = 44;
  static constexpr uint32_t kHeaderRewriteBytes = 16'000;
  // The RIFF size field holds dataBytes + 36 in 32 bits.
  static constexpr uint32_t kMaxDataBytes = UINT32_MAX - 36;

  // Called under the writer's lock with the first frame index of a block and its length; it
  // must not call back into the same writer.
  using CommitCallback = std::function<void(uint64_t startFrame, int frameCount)>;

  struct AppendResult {
    uint32_t bytes = 0;  // data bytes in the file after the call
    int committedFrames = 0;
    bool failed = false;  // true only on the call whose write failed
    std::optional<AudioLevelMeasurement> level;
  };

  struct FinalizeResult {
    std::string path;
    double duration = 0;  // seconds
  };

  // Creates (or truncates) the file and writes an empty header; nothing when it cannot, or when
  // the path names anything but a regular file (a FIFO, a device, a terminal).
  // `maxDataBytes` lowers the size limit, for tests of the limit.
  static std::unique_ptr<WavWriter> create(const std::string& path,
                                           uint32_t maxDataBytes = kMaxDataBytes);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  AppendResult append(std::span<const float> samples, const CommitCallback& onCommitted = {});
  uint32_t dataByteCount();
  FinalizeResult finalize();
  const std::string& path() const { return path_; }

 private:
  WavWriter(int fd, std::string path, uint32_t maxDataBytes);
  void rewriteHeader();

  int fd_;  // -1 once finalised
  uint32_t dataBytes_ = 0;
  uint32_t sinceHeaderRewrite_ = 0;
  runtime::NamedLock writeLock_{"WavWriter.writeLock", lockRank::wavWriter};
  std::vector<int16_t> pcmScratch_ GUARDED_BY(writeLock_);  // reused by every append
  bool writeFailed_ = false;
  const std::string path_;
  const uint32_t maxDataBytes_;
};

// The 16-bit value a float sample becomes: 1 and above (and NaN) clip to 32,767, -1 and
// below to -32,767, everything else is scaled by 32,767 and truncated toward zero.
int16_t floatToPcm16(float sample);

}  // namespace corvena::recorder
