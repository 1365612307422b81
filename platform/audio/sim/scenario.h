#pragma once
// Builds a simulated audio world from a small JSON scenario file, so that the recorder can run
// end to end without sound hardware (tests, demos). The recorder uses the world instead of the
// real backend when the environment variable CORVENA_SIM_AUDIO_SCENARIO names such a file.
//
// Schema (every key optional unless marked required; unknown keys are errors):
//
// {
//   "devices": [                        input and output devices
//     { "id": 1,                        required, unsigned, not 0, unique
//       "uid": "usb-mic",               required, the unique identifier the recorder reports
//       "sampleRate": 48000,            input format; default 48000 (0 reads as not ready)
//       "channels": 1,                  default 1
//       "sampleKind": "float32",        "float32" (default) or "int16"
//       "interleaved": false,           default false
//       "invalidFormatReads": 3,        the first N format reads report 0 Hz, 0 channels;
//                                       "always" for every read; default 0
//       "uidStatus": 0,                 non-zero: reading the unique identifier fails so
//       "waveform": WAVEFORM }          what the input hears; default silence
//   ],
//   "defaults": { "input": 1, "output": 2, "systemOutput": 2 },   device ids; default none
//   "engines": {
//     "bufferFrames": 4800,             frames per buffer; default: the size the tap asks for
//     "failPrepare": FAILURE,
//     "failStart": FAILURE
//   },
//   "permission": { "status": 0, "requestGrants": true },  "requestGrants": null never answers
//   "systemTap": {                      the capture of what the default output plays; it hears
//                                       the output device's waveform in its format (48 kHz
//                                       stereo float when the device has none)
//     "bufferFrames": 1920,             frames per tap buffer; default 1920
//     "buildMs": 1500, "buildCount": 1, the next builds take this long; count default "always"
//     "failStage": { "stage": "aggregate_create", "status": -4, "count": 1 }
//                                       a stage name as the recorder reports it; count default
//                                       "always"
//   },
//   "storage": { "freeBytes": 1000000 },  free space of the recording's volume; default 1 TiB;
//                                       null: the volume cannot be asked
//   "timeline": [                       actions at milliseconds after the world was made
//     { "atMs": 5000, "action": "stopDelivering", "device": 1 },
//     { "atMs": 8000, "action": "resumeDelivering", "device": 1 },
//     { "atMs": 9000, "action": "setFormat", "device": 1, "sampleRate": 44100, "channels": 2,
//       "sampleKind": "int16", "interleaved": true },  omitted format keys keep their value
//     { "atMs": 9500, "action": "setWaveform", "device": 1, "waveform": WAVEFORM },
//     { "atMs": 10000, "action": "setDefault", "role": "input", "device": 3 },  0: none
//     { "atMs": 11000, "action": "addDevice", "device": DEVICE },
//     { "atMs": 12000, "action": "removeDevice", "device": 1 },
//     { "atMs": 13000, "action": "configurationChange" },
//     { "atMs": 14000, "action": "systemTapFormatChange" },  every running tap sees one
//     { "atMs": 15000, "action": "setFreeBytes", "freeBytes": 1000 }  as "storage" has it
//   ]
// }
//
// WAVEFORM: { "kind": "silence" } | { "kind": "tone", "frequencyHz": 440, "amplitude": 0.5 }
//         | { "kind": "noise", "amplitude": 0.1, "seed": 7 }
//         | { "kind": "wav", "path": "speech.wav", "loop": false }   path relative to the file
// FAILURE: { "domain": "...", "code": -10868, "message": "...", "count": 1 }  count: a number
//          of calls (across engines) or "always" (the default)

#include <memory>
#include <optional>
#include <string>

#include "platform/audio/sim/sim_audio_world.h"
#include "platform/runtime/runtime.h"

namespace corvena::audio::sim {

inline constexpr const char* kScenarioEnvironmentVariable = "CORVENA_SIM_AUDIO_SCENARIO";

// A world, or why none could be built.
struct ScenarioLoad {
  std::shared_ptr<SimAudioWorld> world;
  std::string error;  // set exactly when world is null
};

// The scenario file named by the environment, when the variable is set and not empty.
std::optional<std::string> scenarioPathFromEnvironment();

ScenarioLoad loadScenarioFile(runtime::Runtime& runtime, const std::string& path);
// `baseDirectory` resolves relative WAV paths.
ScenarioLoad parseScenario(runtime::Runtime& runtime, const std::string& text,
                           const std::string& baseDirectory);

}  // namespace corvena::audio::sim
