#pragma once

// A microphone stand-in for tests and benchmarks: spoken text made with espeak-ng and sox as raw
// 16 kHz mono S16_LE, played into PortAudio by an ALSA "file" PCM on a null slave. The ALSA
// configuration is a self-contained file selected with ALSA_CONFIG_PATH for this process only,
// so the machine's own sound set-up and ~/.asoundrc never take part.
//
// The file PCM is not paced (the whole file arrives in well under a second) and, after the end
// of the file, repeats stale data: compare only the first samples().size() samples.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace wrenfold::testing {

inline constexpr const char* FILE_INPUT_PCM = "dictin";

class AlsaFileInput {
public:
    // Writes speech.raw and asoundrc into `dir` (made if missing).
    AlsaFileInput(const std::filesystem::path& dir, const std::string& text)
        : dir_(std::filesystem::absolute(dir)) {
        std::filesystem::create_directories(dir_);
        const auto wav = dir_ / "speech.wav";
        raw_ = dir_ / "speech.raw";
        run("espeak-ng -v en-us -w '" + wav.string() + "' '" + text + "'");
        run("sox '" + wav.string() + "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" +
            raw_.string() + "'");
        std::ifstream in(raw_, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        samples_.resize(bytes.size() / 2);
        for (std::size_t i = 0; i < samples_.size(); ++i)
            samples_[i] = static_cast<std::int16_t>(
                static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i])) |
                static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
        bytes_ = bytes.substr(0, samples_.size() * 2);

        asoundrc_ = dir_ / "asoundrc";
        write_config({FILE_INPUT_PCM});
    }

    // (Re)writes the ALSA configuration with one file input PCM per name, all reading the same
    // speech; the first is the default. The file is replaced through a rename, so ALSA, which
    // re-reads its configuration when the file's inode or time stamp changes, sees the change
    // even within the same second.
    void write_config(const std::vector<std::string>& pcm_names) const {
        const auto temp = dir_ / "asoundrc.new";
        std::ofstream conf(temp);
        conf << "pcm.null { type null }\n";
        for (const std::string& name : pcm_names) {
            conf << "pcm." << name << " {\n"
                 << "  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n"
                 << "  infile \"" << raw_.string() << "\"\n  format \"raw\"\n"
                 << "  hint { show on description \"Wrenfold test file input\" }\n}\n";
        }
        // "pcm.!default" is not optional: without a default PCM, PortAudio's ALSA device scan
        // trips an assertion.
        conf << "pcm.!default \"" << pcm_names.at(0) << "\"\n";
        conf.close();
        if (!conf) throw std::runtime_error("cannot write " + temp.string());
        std::filesystem::rename(temp, asoundrc_);
    }

    // Must run before PortAudio is initialised in this process.
    void select() const { select_alsa_config(asoundrc_); }

    static void select_alsa_config(const std::filesystem::path& file) {
        ::setenv("ALSA_CONFIG_PATH", file.c_str(), 1);
        // PortAudio probes JACK too; never let that start a server.
        ::setenv("JACK_NO_START_SERVER", "1", 1);
    }

    const std::vector<std::int16_t>& samples() const { return samples_; }
    // The same samples as little-endian bytes.
    const std::string& bytes() const { return bytes_; }
    const std::filesystem::path& raw_path() const { return raw_; }
    const std::filesystem::path& asoundrc_path() const { return asoundrc_; }

private:
    static void run(const std::string& command) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
            throw std::runtime_error("failed: " + command);
    }

    std::filesystem::path dir_;
    std::filesystem::path raw_;
    std::filesystem::path asoundrc_;
    std::vector<std::int16_t> samples_;
    std::string bytes_;
};

// A scratch folder: test-env's own when present, else a fresh one under the temp folder.
inline std::filesystem::path scratch_dir(const std::string& name) {
    if (const char* scratch = std::getenv("WRENFOLD_TEST_SCRATCH"); scratch != nullptr && *scratch)
        return std::filesystem::path(scratch) / name;
    std::string pattern = (std::filesystem::temp_directory_path() / (name + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

}  // namespace wrenfold::testing
