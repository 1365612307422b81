#pragma once
// Builds a system tap the way its owner does, for tests of the audio worlds.

#include <cstdint>
#include <functional>
#include <utility>

#include "platform/audio/system_tap.h"
#include "platform/runtime/runtime.h"

namespace corvena::audio {

// Builds a system tap through all its stages; the status of the first failing one, or 0.
inline int32_t buildTap(SystemTap& tap, runtime::Runtime& runtime,
                        std::function<void()> onFormatChange, SystemTap::InputCallback input) {
  const auto queue = runtime.makeSerialQueue("test.system-format", runtime::Qos::userInitiated);
  for (const int32_t status :
       {tap.createTap(), tap.readTapUID(), tap.createAggregate("Corvena Meeting Tap", "uid"),
        tap.addFormatListener(queue, std::move(onFormatChange))}) {
    if (status != 0) return status;
  }
  if (!tap.streamFormat().ok()) return tap.streamFormat().status();
  if (const int32_t status = tap.createInputCallback(std::move(input)); status != 0) return status;
  return tap.start();
}

}  // namespace corvena::audio
