/*
 * Gives each build stage a fixed text name for reports, through a switch without a default, so
 * that compilers can warn when a new stage is not handled.
 */
#include "platform/audio/system_tap.h"

namespace corvena::audio {

const char* systemTapStageName(SystemTapStage stage) {
  switch (stage) {
    case SystemTapStage::tapCreate: return "tap_create";
    case SystemTapStage::tapUid: return "tap_uid";
    case SystemTapStage::aggregateCreate: return "aggregate_create";
    case SystemTapStage::formatListener: return "format_listener";
    case SystemTapStage::streamFormat: return "stream_format";
    case SystemTapStage::converterCreate: return "converter_create";
    case SystemTapStage::ioprocCreate: return "ioproc_create";
    case SystemTapStage::deviceStart: return "device_start";
  }
  // Reached only by a value outside the enumerators.
  return "tap_create";
}

}  // namespace corvena::audio
