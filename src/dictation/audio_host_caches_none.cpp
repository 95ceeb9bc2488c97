/*
 * No-op variant for host audio layers that keep nothing to release.
 */
#include "dictation/audio_host_caches.h"

namespace wrenfold {

void release_audio_host_caches() noexcept {}

}  // namespace wrenfold
