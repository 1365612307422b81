#pragma once
// The machine's audio through a PulseAudio server (or PipeWire's pulse server): microphone
// engines on the default source, the default source and sink as the default input, output and
// system output with their names as unique identifiers, the Linux consent answer and the logind
// keep-awake.

#include <memory>

#include "platform/audio/audio_platform.h"
#include "platform/audio/pulse/pulse_client.h"
#include "platform/runtime/runtime.h"

namespace corvena::audio::pulse {

// Never fails and never waits for the server: connecting starts at once in the background, and
// again whenever the server is needed while no live connection exists (none yet, or the server
// went away). Until a connection is up, engines report an input of 0 Hz and 0 channels and
// hardware queries fail. The runtime must outlive the platform.
std::shared_ptr<AudioPlatform> makePulseAudioPlatform(runtime::Runtime& runtime,
                                                      PulseClientOptions options = {});

}  // namespace corvena::audio::pulse
