#include "recorder/output/wav_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace corvena::recorder {

namespace {

void putLE(uint8_t* out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

std::array<uint8_t, WavWriter::kHeaderBytes> makeHeader(uint32_t dataBytes) {
  std::array<uint8_t, WavWriter::kHeaderBytes> h{};
  std::memcpy(&h[0], "RIFF", 4);
  putLE(&h[4], dataBytes + 36, 4);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  putLE(&h[16], 16, 4);
  putLE(&h[20], 1, 2);  // integer PCM
  putLE(&h[22], 1, 2);  // mono
  putLE(&h[24], WavWriter::kSampleRate, 4);
  putLE(&h[28], WavWriter::kSampleRate * 2, 4);
  putLE(&h[32], 2, 2);
  putLE(&h[34], 16, 2);
  std::memcpy(&h[36], "data", 4);
  putLE(&h[40], dataBytes, 4);
  return h;
}

// Writes all bytes, retrying short writes and interruptions.
bool writeAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int16_t floatToPcm16(float sample) {
  if (!(sample < 1.0f)) return 32'767;
  if (!(sample > -1.0f)) return -32'767;
  return static_cast<int16_t>(sample * 32'767.0f);
}

namespace {

// Opens `path` for writing only when it is (or becomes) a regular file, emptied. The open never
// blocks (a FIFO without a reader would hold it forever) and nothing is truncated before the
// file is known to be regular, so a device or a pipe named by the path is left untouched.
int openRegularFileForWriting(const std::string& path) {
  // The file system cannot hold a name with a NUL byte; opening the part before it would
  // record to another file than the one reported.
  if (path.empty() || path.find('\0') != std::string::npos) return -1;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat info {};
  const bool usable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::ftruncate(fd, 0) == 0 &&
                      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0;
  if (!usable) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<WavWriter> WavWriter::create(const std::string& path, uint32_t maxDataBytes) {
  const int fd = openRegularFileForWriting(path);
  if (fd < 0) return nullptr;
  const auto header = makeHeader(0);
  if (!writeAll(fd, header.data(), header.size())) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<WavWriter>(new WavWriter(fd, path, maxDataBytes));
}

WavWriter::WavWriter(int fd, std::string path, uint32_t maxDataBytes)
    : fd_(fd), path_(std::move(path)), maxDataBytes_(maxDataBytes) {}

WavWriter::~WavWriter() {
  // Dropped without finalize: the header keeps the sizes of its last rewrite.
  if (fd_ >= 0) ::close(fd_);
}

WavWriter::AppendResult WavWriter::append(std::span<const float> samples,
                                          const CommitCallback& onCommitted) {
  runtime::NamedLockGuard lock(writeLock_);
  if (writeFailed_ || fd_ < 0) return {dataBytes_, 0, false, std::nullopt};

  const size_t n = samples.size();
  auto& pcm = pcmScratch_;
  pcm.resize(n);
  double sumSquares = 0;
  double peak = 0;
  for (size_t i = 0; i < n; ++i) {
    pcm[i] = floatToPcm16(samples[i]);
    const double e = pcm[i] / 32'767.0;
    sumSquares += e * e;
    peak = std::max(peak, std::abs(e));
  }

  // A block that would take the size past what the header can describe is a failed write, so
  // the file stays valid up to the last block that fitted.
  const bool fits = 2 * static_cast<uint64_t>(n) <= maxDataBytes_ - dataBytes_;
  if (!fits || !writeAll(fd_, pcm.data(), n * sizeof(int16_t))) {
    writeFailed_ = true;
    // A write cut short leaves part of the block behind the data the header describes.
    [[maybe_unused]] const int truncated = ::ftruncate(fd_, kHeaderBytes + dataBytes_);
    return {dataBytes_, 0, true, std::nullopt};
  }
  dataBytes_ += static_cast<uint32_t>(2 * n);
  if (onCommitted) onCommitted(dataBytes_ / 2 - n, static_cast<int>(n));

  sinceHeaderRewrite_ += static_cast<uint32_t>(2 * n);
  if (sinceHeaderRewrite_ >= kHeaderRewriteBytes) {
    sinceHeaderRewrite_ = 0;
    rewriteHeader();
  }

  if (n == 0) return {dataBytes_, 0, false, std::nullopt};
  const double rms = std::sqrt(sumSquares / static_cast<double>(n));
  return {dataBytes_, static_cast<int>(n), false, AudioLevelMeasurement{rms, std::max(peak, rms)}};
}

uint32_t WavWriter::dataByteCount() {
  runtime::NamedLockGuard lock(writeLock_);
  return dataBytes_;
}

WavWriter::FinalizeResult WavWriter::finalize() {
  runtime::NamedLockGuard lock(writeLock_);
  if (fd_ >= 0) {
    rewriteHeader();
    ::close(fd_);
    fd_ = -1;
  }
  return {path_, dataBytes_ * 0.5 / kSampleRate};
}

// Positional write: the append offset stays where it is. Errors are not reported; the next
// rewrite or finalize tries again.
void WavWriter::rewriteHeader() {
  const auto header = makeHeader(dataBytes_);
  [[maybe_unused]] const ssize_t written = ::pwrite(fd_, header.data(), header.size(), 0);
}

}  // namespace corvena::recorder
