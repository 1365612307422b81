#pragma once
// The recorder's lock order, as ranks: a lock may only be taken while every ranked lock the
// thread holds has a lower rank, which NamedLock asserts. On the commit path a block goes from
// the microphone generation's fence through the source flags and the mix to the file, and the
// file hands it to the tracks and the analysis while its lock is held.

namespace corvena::recorder::lockRank {

inline constexpr int writeClock = 10;
inline constexpr int micGeneration = 20;
inline constexpr int sourceCommit = 30;
inline constexpr int mixGate = 40;
inline constexpr int wavWriter = 50;
// Taken one after the other under the writer's lock, never one inside the other.
inline constexpr int sourceTrackAdmission = 60;
inline constexpr int activityBridge = 60;

}  // namespace corvena::recorder::lockRank
