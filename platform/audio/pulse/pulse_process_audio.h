#pragma once
// Which processes use audio, as a PulseAudio server (or PipeWire's pulse server) sees them:
// record streams are audio input, playback streams audio output, grouped by the process that
// opened them, after the filter that keeps only real use (stream_filter.h). A process is known
// by the Flatpak application id the server checked when it has one (its process id is then the
// sandbox's and means nothing here), else by its executable as /proc tells it, with its parent
// chain. Names a client gives itself (application.name) are never used.

#include <memory>

#include "platform/audio/process_audio.h"
#include "platform/audio/pulse/pulse_client.h"
#include "platform/runtime/runtime.h"

namespace corvena::audio::pulse {

// A connection of its own, made on first use and again after the server went away. The
// runtime must outlive the object.
std::shared_ptr<ProcessAudio> makePulseProcessAudio(runtime::Runtime& runtime,
                                                    PulseClientOptions options = {});

}  // namespace corvena::audio::pulse
