#pragma once

namespace wrenfold {

// Called right after PortAudio has been initialised, while no stream is open. PortAudio's
// initialisation probes every device the host audio layer defines; ALSA keeps the configuration
// it parsed for that and every plugin library the probe loaded (its AC-3 encoder plugin alone
// brings in libavcodec and a dozen codec libraries, ~10 MB resident) until it is told to let go.
// Nothing of it is needed afterwards: opening a stream reads the configuration again and loads
// only the plugin that stream uses. Where the host layer keeps nothing, this does nothing.
void release_audio_host_caches() noexcept;

}  // namespace wrenfold
