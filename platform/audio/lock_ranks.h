#pragma once
// The audio platform's lock order, as ranks (see NamedLock). They rank above every lock of the
// recorder (recorder/lock_ranks.h), whose code calls into the platform with its own locks held,
// while the platform only posts to the recorder and never calls it with one of these held.
// Within a backend, a capture's own state comes first: under it an engine or tap opens its
// stream, asks the platform for the connection and queries the server; the platform copies its
// engines and taps out before it calls them, and the lookups every part shares come last.

namespace corvena::audio::lockRank {

// Pulse backend.
inline constexpr int pulseEngineState = 110;
inline constexpr int pulseTapState = 112;
inline constexpr int pulseRecordStream = 120;
inline constexpr int pulseEngineRing = 130;
inline constexpr int pulseTapRing = 132;
inline constexpr int pulsePlatform = 134;
inline constexpr int pulseProcessAudio = 136;
inline constexpr int pulseClientState = 140;
inline constexpr int pulseReply = 142;
inline constexpr int pulseDeviceDirectory = 150;

// Simulated world.
inline constexpr int simWorld = 100;
inline constexpr int simProcessAudio = 102;
inline constexpr int simPermission = 150;
inline constexpr int simKeepAwake = 152;
inline constexpr int simWaveform = 160;

}  // namespace corvena::audio::lockRank
