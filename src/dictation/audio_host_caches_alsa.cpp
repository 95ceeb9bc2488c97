#include <alsa/asoundlib.h>

#include "dictation/audio_host_caches.h"

namespace wrenfold {

void release_audio_host_caches() noexcept {
    // Frees the global configuration tree and unloads the plugin libraries no open PCM uses.
    snd_config_update_free_global();
}

}  // namespace wrenfold
