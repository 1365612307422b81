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

// Never fails. While no server can be reached, engines report an input of 0 Hz and 0 channels
// and hardware queries fail; every later engine and query tries to connect again, and so does
// everything after the server went away. The runtime must outlive the platform.
std::shared_ptr<AudioPlatform> makePulseAudioPlatform(runtime::Runtime& runtime,
                                                      PulseClientOptions options = {});

}  // namespace corvena::audio::pulse
