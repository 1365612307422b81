#pragma once
// The recorder's lock order, as ranks: a lock may only be taken while every ranked lock the
// thread holds has a lower rank, which NamedLock asserts. Every lock of the recorder has one.
//
// On the commit path a block goes from the microphone generation's fence through the source
// flags and the mix to the file, and the file hands it to the tracks and the analysis while its
// lock is held. The locks after those are leaves of their own objects, taken after the commit
// path's and never one inside another in the other order; the event channel's is the innermost,
// since an event may be emitted under any of them. The audio platform's locks rank above all of
// these (platform/audio/lock_ranks.h): the platform never calls the recorder with one held.

namespace corvena::recorder::lockRank {

inline constexpr int writeClock = 10;
inline constexpr int micGeneration = 20;
inline constexpr int sourceCommit = 30;
inline constexpr int mixGate = 40;
inline constexpr int wavWriter = 50;
// Taken one after the other under the writer's lock, never one inside the other.
inline constexpr int sourceTrackAdmission = 60;
inline constexpr int activityBridge = 60;

// Leaves of their objects.
inline constexpr int commandDispatcher = 62;
inline constexpr int micCaptureReadiness = 64;
inline constexpr int audioLevelPublisher = 66;
inline constexpr int systemAttachCoordinator = 68;
inline constexpr int systemAttachCancellation = 70;
inline constexpr int systemTapHealth = 72;
inline constexpr int audioRouteObserver = 74;
inline constexpr int deviceRouteState = 76;
inline constexpr int recorderActivity = 78;
inline constexpr int analyzerProcess = 80;
inline constexpr int activityBridgeOutput = 82;
inline constexpr int eventChannel = 90;

}  // namespace corvena::recorder::lockRank
