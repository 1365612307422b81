#include "analyzer/speech_classifier.h"

#include <array>
#include <utility>

namespace corvena::activity {

const char* ActivityName(Activity activity) {
  switch (activity) {
    case Activity::silence: return "silence";
    case Activity::microphone: return "microphone";
    case Activity::system_audio: return "system_audio";
    case Activity::both: return "both";
    default: return "unknown";
  }
}

SpeechClassifier::SpeechClassifier(std::unique_ptr<EchoProcessor> echo,
                                   std::unique_ptr<VoiceDetector> microphoneDetector,
                                   std::unique_ptr<VoiceDetector> systemDetector,
                                   std::uint32_t warmupFrames)
    : echo_(std::move(echo)),
      microphoneDetector_(std::move(microphoneDetector)),
      systemDetector_(std::move(systemDetector)),
      warmupFrames_(warmupFrames),
      warmupRemaining_(warmupFrames) {}

void SpeechClassifier::Reset() {
  echo_->Reset();
  microphoneDetector_->Reset();
  systemDetector_->Reset();
  warmupRemaining_ = warmupFrames_;
}

SpeechDecision SpeechClassifier::unknown(const AnalysisFrame& frame, const char* reason) {
  Reset();
  return SpeechDecision{frame.startFrame, Activity::unknown, reason};
}

namespace {

double power(const std::array<std::int16_t, kAnalysisFrameSamples>& samples) {
  double sum = 0;
  for (const std::int16_t s : samples) sum += static_cast<double>(s) * s;
  return sum;
}

}  // namespace

// While the far end speaks, voice left in the cancelled microphone is the remote party's echo
// when the canceller took most of the frame's energy away: the local party's own voice is not
// in the reference, so the canceller keeps it, and double talk keeps most of its energy.
bool SpeechClassifier::isEchoResidue(
    const std::array<std::int16_t, kAnalysisFrameSamples>& microphone,
    const std::array<std::int16_t, kAnalysisFrameSamples>& cancelled) {
  return power(cancelled) < kEchoResidueEnergyRatio * power(microphone);
}

SpeechDecision SpeechClassifier::Process(const AnalysisFrame& frame) {
  if (!frame.microphoneAvailable || !frame.systemAvailable) {
    return unknown(frame,
                   frame.microphoneAvailable ? "system_unavailable" : "microphone_unavailable");
  }
  // A new capture of the system audio is a new echo path: what the canceller learnt is wrong.
  if (frame.afterGap || frame.systemSourceChanged) Reset();

  std::array<std::int16_t, kAnalysisFrameSamples> cancelled{};
  for (std::size_t half = 0; half < 2; ++half) {
    const std::size_t offset = half * kEchoHalfSamples;
    if (!echo_->ProcessHalf(frame.echoReference.data() + offset, frame.microphone.data() + offset,
                            cancelled.data() + offset)) {
      return unknown(frame, "aec_failed");
    }
  }

  int microphoneVoice = microphoneDetector_->Process(cancelled.data());
  const int systemVoice = systemDetector_->Process(frame.system.data());
  if (microphoneVoice < 0 || systemVoice < 0) return unknown(frame, "vad_failed");
  if (microphoneVoice > 0 && systemVoice > 0 && isEchoResidue(frame.microphone, cancelled)) {
    microphoneVoice = 0;
  }

  if (warmupRemaining_ > 0) {
    --warmupRemaining_;
    return SpeechDecision{frame.startFrame, Activity::unknown, "aec_warmup"};
  }
  Activity activity = Activity::silence;
  if (microphoneVoice > 0 && systemVoice > 0) {
    activity = Activity::both;
  } else if (microphoneVoice > 0) {
    activity = Activity::microphone;
  } else if (systemVoice > 0) {
    activity = Activity::system_audio;
  }
  return SpeechDecision{frame.startFrame, activity, {}};
}

}  // namespace corvena::activity
