#pragma once
// What the simulated world's facilities share inside their library (not part of its interface):
// the defaults of delivery and how a mono waveform fills a buffer of any format.

#include "platform/audio/sim/sim_audio_world.h"

#include <span>

namespace corvena::audio::sim::detail {

// Buffer length when neither the world nor the tap chose one.
inline constexpr uint32_t kDefaultBufferFrames = 4096;
// How often an engine looks again at a device that has no usable format.
inline constexpr double kIdlePollNanos = 100e6;

// Writes the mono samples to every channel of the buffer, in its sample kind.
void writeChannels(std::span<const float> mono, PcmBuffer& buffer);

// A device that still owes reads of an invalid format is not ready and delivers nothing.
bool deliversFormat(const SimDevice& device);

}  // namespace corvena::audio::sim::detail
